/*
 * Asks Windows for the text of an error number, turns it from UTF-16 into UTF-8 and trims it so
 * that it fits inside a longer message.
 */
#include "visa/builtin/system_message.h"

#include <windows.h>

namespace visa::builtin {

std::string system_message(int error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text),
                                        0, nullptr);
    std::string message;
    if (length > 0) {
        // The first call only measures; length leaves out the terminating null, so size does too.
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        message.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(), size, nullptr, nullptr);
    }
    LocalFree(text);
    // System texts usually end in a full stop and a line break.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace visa::builtin
