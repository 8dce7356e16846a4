#include "agent.h"
#include "config/file_io.h"
#include "service_windows.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace service {

namespace {

constexpr int exit_done = 0;
constexpr int exit_failed = 1;

constexpr wchar_t display_name[] = L"ORVANTA Agent";
constexpr wchar_t description[] =
    L"The instruments of this workstation for a remote test service, without a login. Settings: "
    L"%ProgramData%\\ORVANTA Agent\\service\\.agent\\config.json";
// Least privilege, as the system unit's user of its own: the agent needs the network, its
// folder and the instruments, which LOCAL SERVICE reaches.
constexpr wchar_t account[] = L"NT AUTHORITY\\LocalService";

int failed(const char* what, DWORD error) {
    std::fprintf(stderr, "orvanta-agentd: %s: %s\n", what, std::system_category().message(static_cast<int>(error)).c_str());
    if (error == ERROR_ACCESS_DENIED)
        std::fputs("orvanta-agentd: this needs administrator rights: run it in a command prompt opened as administrator.\n",
                   stderr);
    return exit_failed;
}

std::wstring own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) return path.substr(0, length);
        path.resize(path.size() * 2);
    }
}

// Restart about 5 s after a failure, as the system unit does. The service manager counts as a
// failure a process that ends without reporting itself stopped; the agent reports a clean stop
// and bad settings (exit status 2, waiting for the administrator) as stopped, and ends without
// that report on any other failure (service_run_windows.cpp). Failure actions on a reported
// non-zero exit status stay off: that would restart after bad settings too.
bool set_recovery(SC_HANDLE service) {
    SC_ACTION restart{SC_ACTION_RESTART, 5000};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = 24 * 60 * 60;  // seconds without a failure after which the count starts again
    actions.cActions = 1;  // the last action repeats for every later failure
    actions.lpsaActions = &restart;
    return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
}

// A system shutdown waits this long for the last report, as a stop does.
bool set_shutdown_time(SC_HANDLE service) {
    SERVICE_PRESHUTDOWN_INFO info{static_cast<DWORD>(agentd::stop_grace.count()) * 1000 + 5000};
    return ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info);
}

// Asks a running service to stop and waits until it has, the agent's stop grace and a little more.
bool stop_and_wait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        // Not running, or starting or stopping: waited for all the same.
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + agentd::stop_grace + std::chrono::seconds(10);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace

int install() {
    // First: a user who is no administrator learns it here.
    const Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return failed("cannot open the service manager", GetLastError());
    std::filesystem::path home;
    try {
        home = folder();
        make_folder(home);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvanta-agentd: %s\n", error.what());
        return exit_failed;
    }

    const std::wstring command = L"\"" + own_program() + L"\" --service";
    Handle service(CreateServiceW(manager.get(), name, display_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  account, nullptr));
    const bool created = service != nullptr;
    if (!created) {
        if (GetLastError() != ERROR_SERVICE_EXISTS) return failed("cannot register the service orvanta-agentd", GetLastError());
        // Registered before (an upgrade): the program may have moved; the start type, the
        // account and the recovery an administrator chose stay.
        service.reset(OpenServiceW(manager.get(), name, SERVICE_CHANGE_CONFIG));
        if (!service ||
            !ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, command.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, display_name))
            return failed("cannot update the service orvanta-agentd", GetLastError());
    }
    SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description)};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text) ||
        (created && (!set_recovery(service.get()) || !set_shutdown_time(service.get()))))
        return failed("cannot configure the service orvanta-agentd", GetLastError());

    const std::string shown = config::detail::shown(home);
    std::printf("orvanta-agentd: the service orvanta-agentd is %s: it starts at boot, as LOCAL SERVICE.\n"
                "Its settings: %s\\.agent\\config.json (and broker.json, resources beside it)\n"
                "Its log:      %s\\OrvantaAgent\\logs\\orvanta-agent.log\n"
                "Start it once the settings are there: sc start orvanta-agentd\n",
                created ? "registered" : "updated", shown.c_str(), shown.c_str());
    return exit_done;
}

int remove() {
    const Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return failed("cannot open the service manager", GetLastError());
    const Handle service(OpenServiceW(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return failed("cannot open the service orvanta-agentd", GetLastError());
        std::puts("orvanta-agentd: the service orvanta-agentd is not registered.");
        return exit_done;
    }
    if (!stop_and_wait(service.get()))
        std::fputs("orvanta-agentd: the service orvanta-agentd did not stop in time; it goes once it has stopped.\n", stderr);
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return failed("cannot remove the service orvanta-agentd", GetLastError());
    std::string shown = "its folder";
    try {
        shown = config::detail::shown(folder());
    } catch (const std::exception&) {
    }
    std::printf("orvanta-agentd: the service orvanta-agentd is removed; its settings and log stay in %s.\n", shown.c_str());
    return exit_done;
}

}  // namespace service
