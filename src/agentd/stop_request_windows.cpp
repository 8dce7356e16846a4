#include "stop_request.h"
#include "stop_request_windows.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex guard;
std::condition_variable changed;
bool requested = false;

// Windows ends the process as soon as the handler of a closed console, a logoff or a shutdown
// returns: it waits here until the agent has stopped and main has ended the process.
[[noreturn]] void wait_for_the_end() {
    for (;;) Sleep(INFINITE);
}

BOOL WINAPI on_console_event(DWORD event) {
    stop_request::request();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    wait_for_the_end();
}

// A program that has loaded the window library (OpenSSL and libmosquitto do) hears of logoff and
// shutdown only through a top-level window, which this hidden one is.
LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION && wparam) {
        stop_request::request();
        wait_for_the_end();
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void listen_for_the_session_end() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = on_window_message;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"orvanta-agentd";
    RegisterClassW(&window_class);
    if (!CreateWindowExW(0, window_class.lpszClassName, L"orvanta-agentd", 0, 0, 0, 0, 0, nullptr, nullptr,
                         window_class.hInstance, nullptr))
        return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

}  // namespace

void stop_request::request() {
    {
        std::lock_guard lock(guard);
        requested = true;
    }
    changed.notify_all();
}

void stop_request::take_over() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    std::thread(listen_for_the_session_end).detach();
}

void stop_request::wait() {
    std::unique_lock lock(guard);
    changed.wait(lock, [] { return requested; });
}
