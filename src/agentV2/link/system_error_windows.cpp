/*
 * Turns an error number into text from one of two sources, split by range: socket numbers go to
 * FormatMessageW, smaller ones to strerror. The system's UTF-16 text is converted to UTF-8 and
 * trimmed to fit inside a log line.
 */
#include "agentV2/link/system_error.h"

#include <winsock2.h>
#include <windows.h>

#include <fmt/format.h>

#include <cstring>

namespace {

// The system's message in English, as the log is, else in the system's language.
std::string windows_message(DWORD code) {
    for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        wchar_t* text = nullptr;
        // The system allocates the buffer, hence LocalFree below. Inserts are ignored because no
        // arguments are passed for them.
        const DWORD size = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
            language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (!size) continue;
        // `size` excludes the terminating null, so neither call counts or writes one.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
        std::string message(static_cast<std::size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), message.data(), bytes, nullptr, nullptr);
        LocalFree(text);
        // System messages usually end in ".\r\n", which would break the one-line reason.
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
            message.pop_back();
        if (!message.empty()) return message;
    }
    return fmt::format("Windows error {}", code);
}

}  // namespace

std::string system_error_text(int error_number) {
    // WSABASEERR is 10000: WSAECONNREFUSED, 10061, goes to the system, ENOENT, 2, to strerror.
    return error_number >= WSABASEERR ? windows_message(static_cast<DWORD>(error_number)) : std::strerror(error_number);
}
