#pragma once
// The system's own words for an error number (errno on POSIX; GetLastError or WSAGetLastError
// on Windows).

#include <string>

namespace visa::builtin {

std::string system_message(int error);

}  // namespace visa::builtin
