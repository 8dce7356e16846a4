#include "agent.h"
#include "service_windows.h"
#include "stop_request_windows.h"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace service {

namespace {

constexpr DWORD start_hint_ms = 10000;
// The stop grace, and time to write the log and end.
constexpr DWORD stop_hint_ms = static_cast<DWORD>(agentd::stop_grace.count()) * 1000 + 5000;

SERVICE_STATUS_HANDLE status_handle = nullptr;
std::mutex status_guard;  // guards `status`: the control handler's thread and the service's report it
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};

void report(DWORD state, DWORD wait_hint_ms = 0, int exit_status = agentd::exit_stopped) {
    std::lock_guard lock(status_guard);
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    // The agent's own exit status, as the service manager shows it: "service-specific error 2".
    status.dwWin32ExitCode = exit_status == agentd::exit_stopped ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    status.dwWaitHint = wait_hint_ms;
    status.dwCheckPoint = wait_hint_ms ? status.dwCheckPoint + 1 : 0;
    SetServiceStatus(status_handle, &status);
}

void report_running() { report(SERVICE_RUNNING); }

// A stop, and the system's shutdown, take the way Ctrl-C takes in a console: the last report and
// the results of the command in progress go out first.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING, stop_hint_ms);
        stop_request::request();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Ends the service with the agent's exit status. A clean stop and bad settings (2) are reported
// as stopped, so the service manager leaves the service be: bad settings wait for the
// administrator. Any other failure ends the process without that report, as a crash does, and
// the service manager's failure actions start it again (install()).
[[noreturn]] void end(int exit_status) {
    if (exit_status == agentd::exit_stopped || exit_status == agentd::exit_bad_settings)
        report(SERVICE_STOPPED, 0, exit_status);
    agentd::end(exit_status);
}

void WINAPI service_main(DWORD, wchar_t**) {
    status_handle = RegisterServiceCtrlHandlerExW(name, on_control, nullptr);
    if (!status_handle) agentd::end(agentd::exit_cannot_start);
    report(SERVICE_START_PENDING, start_hint_ms);
    std::filesystem::path home;
    try {
        home = folder();
    } catch (const std::exception&) {
        end(agentd::exit_cannot_start);
    }
    // Not made here: under the service's account it would inherit ProgramData's access, which
    // lets every user read the agent key. --install-service makes it.
    std::error_code error;
    if (!std::filesystem::is_directory(home, error)) end(agentd::exit_bad_settings);
    try {
        use_folder(home);  // before anything reads the settings or logs
    } catch (const std::exception&) {
        end(agentd::exit_cannot_start);
    }
    end(agentd::run("orvanta-agentd service", report_running));
}

}  // namespace

int run() {
    SERVICE_TABLE_ENTRYW services[] = {{const_cast<wchar_t*>(name), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(services)) return agentd::exit_stopped;
    std::fputs("orvanta-agentd: --service is for the service manager; start the service with\n"
               "  sc start orvanta-agentd\n"
               "or run orvanta-agentd without options in a console.\n",
               stderr);
    return agentd::exit_bad_settings;
}

}  // namespace service
