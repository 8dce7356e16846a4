/*
 * Points the descriptors of standard output and error at /dev/null and puts the saved ones back on
 * destruction.
 */
#include "quiet_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

QuietConsole::QuietConsole() {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("cannot open /dev/null");
    saved_out = ::dup(STDOUT_FILENO);
    saved_err = ::dup(STDERR_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

QuietConsole::~QuietConsole() {
    // Text still buffered goes to /dev/null here; flushed after the dup2 calls it would reach the
    // restored console.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
}
