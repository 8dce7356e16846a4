/*
 * Words an errno value with the C library's strerror.
 */
#include "visa/builtin/system_message.h"

#include <cstring>

namespace visa::builtin {

std::string system_message(int error) { return std::strerror(error); }

}  // namespace visa::builtin
