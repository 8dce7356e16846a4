/*
 * Connects the command line to the Windows service. A lone service option is handed to run(),
 * install() or remove(), whose result becomes the exit status; for other arguments main carries
 * on. For --status, status_places() lists the user's folder and then the service's, and asks the
 * service manager for a running process to explain a folder the caller may not read.
 */
#include "service.h"

#include "service_windows.h"

#include <cstring>
#include <exception>
#include <string>
#include <system_error>

namespace service {

namespace {

// The process of the service when it runs; none when it does not, or nobody may ask.
std::optional<DWORD> running_process() {
    const Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // Without a manager the open is skipped and the handle stays null, so the one test below
    // covers both failures.
    const Handle service(manager ? OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    // The order matters: the state is read only after the query has filled it. A service still
    // starting or stopping counts as running.
    if (!service || !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                          sizeof status, &size) ||
        status.dwCurrentState == SERVICE_STOPPED)
        return std::nullopt;
    return status.dwProcessId;
}

}  // namespace

std::optional<int> run_option(int argc, char** argv) {
    // With `--service x` argc is 3, so nothing starts here and main prints the usage and returns
    // 2.
    if (argc != 2) return std::nullopt;
    if (std::strcmp(argv[1], "--service") == 0) return run();
    if (std::strcmp(argv[1], "--install-service") == 0) return install();
    if (std::strcmp(argv[1], "--remove-service") == 0) return remove();
    return std::nullopt;
}

// main prints this straight after its own usage, hence the empty first line.
const char* const usage =
    "\n"
    "On Windows the settings folder is %USERPROFILE%\\.agent, and Ctrl-C, Ctrl-Break, closing the\n"
    "console, logoff and shutdown stop it. It also runs as the Windows service orvanta-agentd, at\n"
    "boot without a login, as LOCAL SERVICE, with its own folder %ProgramData%\\ORVANTA Agent\\service:\n"
    "settings in .agent\\config.json there, log in OrvantaAgent\\logs there. It stops with exit status\n"
    "0 on a service stop or shutdown, and with service-specific error 2 after bad settings, which\n"
    "wait for the administrator; after any other failure the service manager starts it again\n"
    "after 5 s. --status shows it too.\n"
    "--install-service  registers the service (or updates the registration: the program's place),\n"
    "                   makes its folder; as administrator. Start it with: sc start orvanta-agentd\n"
    "--remove-service   stops the service and removes it; its folder stays. As administrator.\n"
    "                   Exit status of both: 0 when done, 1 when not (the reason on stderr).\n"
    "--service          how the service manager starts it; not for a console.\n";

std::vector<status_command::Place> status_places(const std::filesystem::path& user_folder) {
    std::vector<status_command::Place> places{{user_folder, "of this user", ""}};
    std::filesystem::path service_folder;
    try {
        // folder() is the service's home, while user_folder is already a settings folder, so
        // .agent is added to compare like with like.
        service_folder = folder() / ".agent";
    } catch (const std::exception&) {
        // Without the service's folder the user's own agents are still shown.
        return places;
    }
    std::error_code error;
    // Both paths can name one folder, which would list its agents twice. On an error, such as a
    // folder that does not exist, this is false and the service's place is still added.
    if (std::filesystem::equivalent(user_folder, service_folder, error)) return places;
    // Stays empty when no running process was found.
    std::string when_unreadable;
    // Its folder is the service's own and the administrators': anyone else learns only that it runs.
    if (const auto process = running_process())
        when_unreadable = "The service orvanta-agentd runs (process " + std::to_string(*process) +
                          "); only administrators can read its status: run orvanta-agentd --status as administrator";
    places.push_back({service_folder, "of the service orvanta-agentd", when_unreadable});
    return places;
}

}  // namespace service
