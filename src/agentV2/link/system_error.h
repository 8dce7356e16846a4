#pragma once
// The system's words for an error number that a library left in errno. On Windows, libmosquitto
// leaves the socket functions' numbers there (WSAECONNREFUSED and the like), which the C
// library's strerror does not know.

#include <string>

std::string system_error_text(int error_number);
