#include "panel/quit_signals.h"

#include <windows.h>

#include <utility>

namespace {

// The installer finds the panels of its desktop by this class and asks each with this message;
// packaging/windows/panels.nsh spells both out again.
constexpr wchar_t window_class[] = L"OrvantaAgentPanel";
constexpr UINT end_message = WM_USER + 1;  // the class is ours alone
// The answers; 0, what the asker gets when nobody answers, stands for neither.
constexpr LRESULT answer_agent_stopped = 1;
constexpr LRESULT answer_agent_started = 2;

QuitSignals* listener = nullptr;
std::function<bool()> agent_started;
HWND window = nullptr;

// Runs on the event loop's thread (Qt's loop dispatches the messages of every window of its
// thread): the answer goes back at once, the quit follows from the loop.
LRESULT CALLBACK on_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != end_message || !listener) return DefWindowProcW(hwnd, message, wparam, lparam);
    const LRESULT answer = agent_started() ? answer_agent_started : answer_agent_stopped;
    QMetaObject::invokeMethod(listener, [] { emit listener->received(); }, Qt::QueuedConnection);
    return answer;
}

}  // namespace

// A hidden top-level window, not a message-only one: FindWindow finds only the former.
QuitSignals::QuitSignals(std::function<bool()> started, QObject* parent) : QObject(parent) {
    listener = this;
    agent_started = std::move(started);
    WNDCLASSW registration{};
    registration.lpfnWndProc = on_message;
    registration.hInstance = GetModuleHandleW(nullptr);
    registration.lpszClassName = window_class;
    RegisterClassW(&registration);
    window = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, nullptr, nullptr, registration.hInstance, nullptr);
}

QuitSignals::~QuitSignals() {
    if (window) DestroyWindow(window);
    window = nullptr;
    UnregisterClassW(window_class, GetModuleHandleW(nullptr));
    listener = nullptr;
    agent_started = nullptr;
}
