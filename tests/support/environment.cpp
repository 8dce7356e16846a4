/*
 * Sets and removes variables of the running process, through the wide-character calls on Windows
 * and setenv elsewhere, where the bytes pass unchanged. A failed set throws; the result of a
 * removal is not looked at.
 */
#include "support/environment.h"

#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures, and rejects invalid UTF-8; the second fills the buffer. Empty
    // text returns earlier because the function fails on a length of zero.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw std::invalid_argument("not UTF-8: " + text);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

}  // namespace

// The wide form, so that values outside the ANSI code page arrive whole. On Windows an empty
// value removes the variable.
void set_environment(const char* name, const std::string& value) {
    if (_wputenv_s(wide(name).c_str(), wide(value).c_str()) != 0)
        throw std::runtime_error(std::string("cannot set ") + name);
}

void unset_environment(const char* name) { _wputenv_s(wide(name).c_str(), L""); }

#else

void set_environment(const char* name, const std::string& value) {
    // The 1 lets an existing value be overwritten.
    if (setenv(name, value.c_str(), 1) != 0) throw std::runtime_error(std::string("cannot set ") + name);
}

void unset_environment(const char* name) { unsetenv(name); }

#endif
