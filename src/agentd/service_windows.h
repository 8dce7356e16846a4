#pragma once
// The Windows service's parts, one file each: its folder, its run under the service manager, its
// registration.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <type_traits>

namespace service {

inline constexpr wchar_t name[] = L"orvanta-agentd";

// A handle of the service manager or of a service, closed when it goes.
struct ClosesHandle {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ClosesHandle>;

// The service's own home, as /var/lib/orvanta-agentd is the system unit's: %ProgramData%\ORVANTA
// Agent\service, with the settings in .agent\config.json and the log in OrvantaAgent\logs.
// Throws when ProgramData is not known.
std::filesystem::path folder();
// Makes the folder, or takes an existing one over, readable and writable by SYSTEM, the
// administrators and the service's account only: it holds the agent key and maybe a broker
// password. Needs administrator rights; throws with the reason.
void make_folder(const std::filesystem::path& folder);
// Points the settings, the instrument list and the log there, for this process.
void use_folder(const std::filesystem::path& folder);

// --service: runs the agent under the service manager; returns only when not started by it.
int run();
// --install-service and --remove-service: exit status 0 when done.
int install();
int remove();

}  // namespace service
