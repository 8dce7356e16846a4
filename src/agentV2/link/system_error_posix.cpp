/*
 * Passes the number to strerror, as errno holds plain C library numbers here.
 */
#include "agentV2/link/system_error.h"

#include <cstring>

std::string system_error_text(int error_number) { return std::strerror(error_number); }
