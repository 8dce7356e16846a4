/*
 * Keeps one agent's link state and last report in memory and rewrites its JSON status file from
 * them at each change. link() and reported() both take the mutex, update their own fields and
 * finish in write_locked(), which relies on the caller holding that mutex. Once withdraw() has
 * run, write_locked() returns at once.
 */
#include "agentV2/supervisor/status_file.h"

#include "agentV2/log.h"
#include "agentV2/supervisor/session_supervisor.h"
#include "config/file_io.h"
#include "json/json.h"

#include <exception>
#include <system_error>
#include <utility>

namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* state_name(LinkStatus::State state) {
    switch (state) {
    case LinkStatus::State::connecting: return "connecting";
    case LinkStatus::State::connected: return "connected";
    case LinkStatus::State::retrying: return "retrying";
    }
    return "connecting";
}

std::filesystem::path log_file_path() {
    // An empty folder is passed on as empty; joining the name to it would give a path relative to
    // the working directory.
    const std::filesystem::path folder = agent_log::log_directory();
    return folder.empty() ? folder : folder / agent_log::file_name;
}

}  // namespace

StatusFile::StatusFile(std::filesystem::path file, Agent agent)
    : file(std::move(file)), agent(std::move(agent)), log_file(log_file_path()), since(now_seconds()) {}

void StatusFile::link(const LinkStatus& status) {
    const std::lock_guard lock(mutex);
    // Read before state is overwritten. since moves only when connected is entered or left: lost
    // at 100, connecting at 130 and retrying at 160 all keep 100; connected at 170 sets 170.
    const bool was_connected = state == "connected";
    state = state_name(status.state);
    const bool connected = status.state == LinkStatus::State::connected;
    if (connected != was_connected) since = now_seconds();
    ever_connected = ever_connected || connected;
    // An end is kept only while retrying; any other state resets it, so an old cause does not
    // outlive its retry.
    last_end = status.state == LinkStatus::State::retrying ? status.last_end : LinkEnd{};
    write_locked();
}

void StatusFile::reported(const std::vector<std::string>& serial_numbers) {
    const std::lock_guard lock(mutex);
    last_report = now_seconds();
    instruments = serial_numbers;
    write_locked();
}

void StatusFile::withdraw() {
    const std::lock_guard lock(mutex);
    withdrawn = true;
    // The error_code overload does not throw, and the file may not exist if no write came before.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// A file that cannot be written costs the status command its view of this agent, never the
// agent its work: one WARNING, then silence.
void StatusFile::write_locked() {
    if (withdrawn) return;
    // Copied, not moved: the next link change writes the same instruments again.
    json::Value::Array serial_numbers(instruments.begin(), instruments.end());
    const json::Value status = json::Value::Object{
        {"program", agent.program},
        {"pid", agent.process},
        {"key", agent.key},
        {"broker", agent.broker},
        {"state", state},
        {"since", since},
        {"everConnected", ever_connected},
        {"cause", last_end.reason},
        {"lastReport", last_report ? json::Value(*last_report) : json::Value()},
        {"instruments", std::move(serial_numbers)},
        {"logFile", config::detail::shown(log_file)},
    };
    try {
        config::detail::replace_whole(file, json::write(status));
    } catch (const std::exception& error) {
        // Not reset by a later success, so a second failure stays silent too.
        if (std::exchange(failure_logged, true)) return;
        LOG_WARNING(agent_log::channels().agentmqtt,
                    "Cannot write the status file {}: {}. orvanta-agentd --status will not show this agent.",
                    config::detail::shown(file), error.what());
    }
}
