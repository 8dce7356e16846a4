#include "service_windows.h"

#include "config/file_io.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace service {

namespace {

// Owner the administrators; protected, so nothing of ProgramData's (where every user may read and
// create) is inherited. The product folder lets users look in; the service's folder admits
// SYSTEM, the administrators and LOCAL SERVICE, the service's account, and its files inherit that.
constexpr wchar_t product_access[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
constexpr wchar_t service_access[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)";

std::runtime_error failure(const std::string& what, DWORD error) {
    return std::runtime_error(what + ": " + std::system_category().message(static_cast<int>(error)));
}

struct LocalFreed {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Made with the access of `sddl`, or an existing folder given it, its files and folders inheriting.
void make_with_access(const std::filesystem::path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        const DWORD error = GetLastError();
        throw failure("cannot make the access rules of " + config::detail::shown(path), error);
    }
    const std::unique_ptr<void, LocalFreed> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (CreateDirectoryW(path.c_str(), &attributes)) return;
    if (const DWORD error = GetLastError(); error != ERROR_ALREADY_EXISTS)
        throw failure("cannot make the folder " + config::detail::shown(path), error);
    // A folder that was there (an earlier installation, or one a user made first) is taken over.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    const DWORD error = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                  PROTECTED_DACL_SECURITY_INFORMATION,
                                              owner, nullptr, dacl, nullptr);
    if (error != ERROR_SUCCESS) throw failure("cannot set who may use the folder " + config::detail::shown(path), error);
}

void set_environment(const wchar_t* name, const std::filesystem::path& value) {
    if (_wputenv_s(name, value.c_str()) != 0) throw std::runtime_error("cannot set the environment of the service");
}

}  // namespace

std::filesystem::path folder() {
    wchar_t* program_data = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &program_data);
    std::filesystem::path path;
    if (SUCCEEDED(result)) path = program_data;
    CoTaskMemFree(program_data);
    if (path.empty()) throw failure("cannot find the ProgramData folder", static_cast<DWORD>(result));
    return path / L"ORVANTA Agent" / L"service";
}

void make_folder(const std::filesystem::path& folder) {
    make_with_access(folder.parent_path(), product_access);
    make_with_access(folder, service_access);
    // Where the administrator puts the settings.
    std::error_code error;
    std::filesystem::create_directory(folder / ".agent", error);
    if (error) throw std::runtime_error("cannot make the folder " + config::detail::shown(folder / ".agent") + ": " + error.message());
}

void use_folder(const std::filesystem::path& folder) {
    // Settings and instrument list: %USERPROFILE%\.agent; log: %APPDATA%\OrvantaAgent\logs.
    set_environment(L"USERPROFILE", folder);
    set_environment(L"APPDATA", folder);
}

}  // namespace service
