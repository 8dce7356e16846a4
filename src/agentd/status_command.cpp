#include "status_command.h"

#include "agentV2/link/agent_key.h"
#include "agentV2/supervisor/key_lock.h"
#include "config/file_io.h"
#include "json/json.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace status_command {

namespace {

struct Entry {
    std::filesystem::path file;
    bool running = false;
    std::optional<json::Value> status;  // none: the file could not be read
    std::string problem;
};

// Text from a file anyone might have edited never reaches the terminal raw.
std::string text(const json::Value& status, const char* name) {
    const json::Value* value = status.find(name);
    return value && value->is_string() ? json::log_safe(value->as_string()) : std::string();
}

std::optional<std::time_t> seconds(const json::Value& status, const char* name) {
    const json::Value* value = status.find(name);
    if (!value || !value->is_number()) return std::nullopt;
    return static_cast<std::time_t>(value->as_double());
}

std::string local_time(std::optional<std::time_t> when) {
    if (!when) return "an unknown time";
    // std::localtime, which Windows has too: the status command runs before any other thread.
    const std::tm* parts = std::localtime(&*when);
    char shown[32];
    if (!parts || !std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", parts)) return "an unknown time";
    return shown;
}

bool flag(const json::Value& status, const char* name) {
    const json::Value* value = status.find(name);
    return value && value->kind() == json::Value::Kind::boolean && value->as_bool();
}

std::string link_line(const json::Value& status) {
    const std::string state = text(status, "state");
    const std::string since = local_time(seconds(status, "since"));
    if (state == "connected") return "connected since " + since;
    const std::string how = flag(status, "everConnected") ? "connection lost" : "never connected since its start";
    return "not connected since " + since + " (" + how + (state == "retrying" ? ", retrying" : ", connecting") + ")";
}

std::string instruments(const json::Value& status) {
    const json::Value* list = status.find("instruments");
    if (!list || !list->is_array() || list->as_array().empty()) return "no instruments";
    std::string shown;
    for (const json::Value& serial_number : list->as_array()) {
        if (!shown.empty()) shown += ", ";
        shown += serial_number.is_string() ? json::log_safe(serial_number.as_string()) : "?";
    }
    return shown;
}

void print(const Entry& entry, std::FILE* out) {
    const std::string file = config::detail::shown(entry.file);
    if (!entry.status) {
        std::fprintf(out, "%s: unreadable status file: %s\n\n", file.c_str(), entry.problem.c_str());
        return;
    }
    const json::Value& status = *entry.status;
    const json::Value* key = status.find("key");
    const std::string shown_key = key && key->is_string() ? agent_key::shown(key->as_string()) : "(no key)";
    const json::Value* pid = status.find("pid");
    const std::string process = pid && pid->is_number() ? pid->integer_digits() : "?";
    if (!entry.running) {
        std::fprintf(out, "%s: not running (process %s ended without stopping; last known: %s)\n", shown_key.c_str(),
                     process.c_str(), link_line(status).c_str());
        std::fprintf(out, "  status file  %s (remove it once the agent is not to run again)\n\n", file.c_str());
        return;
    }
    std::fprintf(out, "%s: %s\n", shown_key.c_str(), link_line(status).c_str());
    if (text(status, "state") != "connected" && !text(status, "cause").empty())
        std::fprintf(out, "  cause        %s\n", text(status, "cause").c_str());
    std::fprintf(out, "  program      %s, process %s\n", text(status, "program").c_str(), process.c_str());
    std::fprintf(out, "  broker       %s\n", text(status, "broker").c_str());
    if (const auto reported = seconds(status, "lastReport"))
        std::fprintf(out, "  last report  %s: %s\n", local_time(reported).c_str(), instruments(status).c_str());
    else
        std::fprintf(out, "  last report  none yet\n");
    const std::string log_file = text(status, "logFile");
    std::fprintf(out, "  log file     %s\n\n", log_file.empty() ? "none (standard error only)" : log_file.c_str());
}

// Agents in the order of their keys; unreadable files last.
std::string key_of(const Entry& entry) {
    const json::Value* key = entry.status ? entry.status->find("key") : nullptr;
    return key && key->is_string() ? key->as_string() : "\x7f" + entry.file.string();
}

// The agents of one folder, added to `found`; false when the folder is there but cannot be read.
bool add_entries(const std::filesystem::path& folder, std::vector<Entry>& found) {
    std::error_code error;
    // Not made yet; one that cannot even be looked at (a closed parent on Windows) is unreadable.
    if (!std::filesystem::exists(folder, error)) return !error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = item.path().filename().string();
        if (!name.starts_with("agent-key-") || item.path().extension() != ".status") continue;
        Entry entry;
        entry.file = item.path();
        // Read first, then looked at the lock: an agent that ends in between shows as gone.
        try {
            entry.status = json::parse(config::detail::read_whole(entry.file));
            if (!entry.status->is_object()) throw std::runtime_error("not a JSON object");
        } catch (const std::exception& problem) {
            entry.status.reset();
            entry.problem = problem.what();
        }
        std::filesystem::path lock = entry.file;
        entry.running = KeyLock::held(lock.replace_extension(".lock"));
        // A half-written file cannot be: one that vanished was withdrawn by its stopping agent.
        if (!entry.status && !std::filesystem::exists(entry.file)) continue;
        found.push_back(std::move(entry));
    }
    return !error;
}

std::string joined(const std::vector<Place>& places, std::string (*part)(const Place&), const char* last_separator) {
    std::string text;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i > 0) text += i + 1 == places.size() ? last_separator : ", ";
        text += part(places[i]);
    }
    return text;
}

}  // namespace

int show(const std::vector<Place>& places, std::FILE* out) {
    std::vector<Entry> found;
    std::size_t unknown = 0;  // agents in folders that could not be read
    for (const Place& place : places) {
        if (add_entries(place.folder, found) || place.when_unreadable.empty()) continue;
        std::fprintf(out, "%s (%s cannot be read)\n\n", place.when_unreadable.c_str(),
                     config::detail::shown(place.folder).c_str());
        ++unknown;
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); });
    std::size_t connected = 0;
    for (const Entry& entry : found) {
        print(entry, out);
        if (entry.running && entry.status && text(*entry.status, "state") == "connected") ++connected;
    }
    const std::size_t agents = found.size() + unknown;
    if (agents == 0) {
        const std::string whose = joined(places, [](const Place& place) { return place.whose; }, " or ");
        const std::string folders = joined(places, [](const Place& place) { return config::detail::shown(place.folder); }, " and ");
        std::fprintf(out, "No agent %s runs on this machine (status files in %s).\n", whose.c_str(), folders.c_str());
        return none_running;
    }
    // An agent that ended without a stop is one not connected, also when it was the only one: a
    // monitoring check must see the crash. One that cannot be seen is not known to be connected.
    std::fprintf(out, "%zu of %zu agents connected.\n", connected, agents);
    return connected == agents ? all_connected : some_not_connected;
}

}  // namespace status_command
