#include "visa/library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace visa {
namespace {

#if defined(_WIN32)
// Names are UTF-8; the wide call takes a folder outside the ANSI code page, such as a user's
// own folder with a non-ASCII user name.
void* open_library(const std::string& name) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
    return LoadLibraryW(wide.c_str());
}
void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
void* find_symbol(void* handle, const char* symbol_name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), symbol_name));
}

std::string loader_error(const std::string&) {
    const DWORD code = GetLastError();
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string reason(text);
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(code) : reason;
}
#else
// RTLD_LOCAL keeps the library's symbols out of everyone else's lookups.
void* open_library(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }
void close_library(void* handle) { dlclose(handle); }
void* find_symbol(void* handle, const char* symbol_name) { return dlsym(handle, symbol_name); }

// dlerror() starts with the file name, which the caller names already.
std::string loader_error(const std::string& name) {
    const char* text = dlerror();
    std::string reason = text ? text : "unknown loader error";
    const std::string prefix = name + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return reason;
}
#endif

}  // namespace

std::unique_ptr<Library> Library::load(const std::string& name, std::string& reason) {
    void* handle = open_library(name);
    if (!handle) {
        reason = loader_error(name);
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(name, handle));
}

Library::~Library() { close_library(handle_); }

void* Library::symbol(const char* symbol_name) const { return find_symbol(handle_, symbol_name); }

}  // namespace visa
