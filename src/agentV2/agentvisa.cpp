#include "agentV2/agentvisa.h"

#include "agentV2/log.h"
#include "agentV2/registry/text.h"
#include "json/json.h"

#include <algorithm>
#include <exception>
#include <string_view>

using registry_text::command_text;
using registry_text::describe_error;
using registry_text::parse_identity;
using registry_text::RegistryError;
using registry_text::render_names;
using registry_text::shown;
using registry_text::split_fields;

namespace {

using Clock = std::chrono::steady_clock;

// Enough for a rack's silent ports and its instruments at once; idle ones go between collections
// only when nothing is probed for longer than a report's period.
constexpr std::size_t probe_threads = 16;
constexpr auto probe_idle_time = std::chrono::seconds(15);
// A collection waits this long for resources not known to answer (silent, lost, never heard);
// what answers later counts in the next collection.
constexpr auto straggler_wait = std::chrono::milliseconds(500);
// Between the beginnings of two background tries of one resource.
constexpr auto retry_interval = std::chrono::seconds(2);
// Commands count as still asking this long after the last one that found nothing: a test
// service asking once a second keeps the tries going.
constexpr auto asking_window = std::chrono::milliseconds(2500);

const agent_log::Logger& logger() { return agent_log::channels().agentvisa; }

// Set while a probe for a collection runs on this thread: the identities it meets wait for the
// collection, which adds them to the device list in the listing's order.
thread_local std::vector<ResourceInfo>* kept_identities = nullptr;

class KeepIdentities {
public:
    explicit KeepIdentities(std::vector<ResourceInfo>& kept) { kept_identities = &kept; }
    ~KeepIdentities() { kept_identities = nullptr; }
    KeepIdentities(const KeepIdentities&) = delete;
    KeepIdentities& operator=(const KeepIdentities&) = delete;
};

}  // namespace

struct AgentVisa::Probe {
    explicit Probe(std::string resource_name) : resource_name(std::move(resource_name)) {}

    const std::string resource_name;
    // Written by the probe's thread before `done`, read by the collection after it.
    Text serial_number;
    std::vector<ResourceInfo> identities;
    agent_log::KeptRecords records;
    // Under probe_mutex.
    bool done = false;
    bool left = false;  // the collection went on without it: it writes its own findings
};

AgentVisa::AgentVisa(const visa::ResourceManagerFactory& factory)
    : rm(factory()), probe_pool(probe_threads, probe_idle_time) {
    if (!rm) throw visa::Error(visa::status::VI_ERROR_LIBRARY_NFOUND, "No resource manager could be opened.");
}

Text AgentVisa::create_command(const Text& command, const Text& params) {
    if (command && params && !command->empty() && !params->empty()) return *command + " " + *params;
    return command;
}

bool AgentVisa::execute_write_command(const Text& serial_number, const Text& command) {
    LOG_INFO(logger(), "Execute command. serial_number: {} - command: {}.", shown(serial_number), shown(command));
    if (!serial_number || serial_number->empty()) {
        LOG_ERROR(logger(), "Error occurred. serial_number invalid: serial_number: {} - command: {}.",
                  shown(serial_number), shown(command));
        return false;
    }
    const NamedSession found = find_resource(*serial_number, true, WithResourceName{});
    if (!found.session) return false;
    try {
        {
            const auto exchange = resource_locks.lock(found.resource_name);
            const StepWatch watch(found, __func__);
            found.session->write(command_text(command));
        }
        LOG_DEBUG(logger(), "Execute write command succeed. serial_number: {} - command: {} - command_type: {}.",
                  shown(serial_number), shown(command), "write");
        return true;
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. execute write command failed: serial_number: {} - command: {}. {}",
                  shown(serial_number), shown(command), describe_error(error));
        forget_lost_resource(*serial_number, found, error);
        return false;
    }
}

Text AgentVisa::execute_query_command(const Text& serial_number, const Text& command) {
    LOG_DEBUG(logger(), "serial_number: {} - command: {}", shown(serial_number), shown(command));
    if (!serial_number || serial_number->empty()) {
        LOG_ERROR(logger(), "Error occurred. serial_number invalid: serial_number: {} - command: {}.",
                  shown(serial_number), shown(command));
        return std::nullopt;
    }
    const NamedSession found = find_resource(*serial_number, true, WithResourceName{});
    if (!found.session) return std::nullopt;
    try {
        std::string reply;
        {
            const auto exchange = resource_locks.lock(found.resource_name);
            const StepWatch watch(found, __func__);
            reply = found.session->query(command_text(command));
        }
        LOG_DEBUG(logger(),
                  "Execute query command succeed. serial_number: {} - command: {} - command_type: {} - "
                  "query_result: {}.",
                  shown(serial_number), shown(command), "query", shown(reply));
        return reply;
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. execute query command failed: serial_number: {} - command: {}. {}",
                  shown(serial_number), shown(command), describe_error(error));
        forget_lost_resource(*serial_number, found, error);
        return std::nullopt;
    }
}

AgentVisa::StepWatch::StepWatch(const NamedSession& watched, const char* operation)
    : watched_(watched), operation_(operation), was_in_step_(watched.session->in_step()) {}

AgentVisa::StepWatch::~StepWatch() {
    const bool in_step = watched_.session->in_step();
    if (was_in_step_ && !in_step)
        LOG_FOR(operation_, logger(), spdlog::level::warn,
                "Resource out of step. resource_name: {}. A late reply may still come; it is never taken "
                "for another query's, and queries may fail until it has come or proved lost.",
                shown(watched_.resource_name));
    else if (!was_in_step_ && in_step)
        LOG_FOR(operation_, logger(), spdlog::level::info, "Resource back in step. resource_name: {}.",
                shown(watched_.resource_name));
}

void AgentVisa::forget_lost_resource(const std::string& serial_number, const NamedSession& found,
                               const std::exception& error) {
    const auto* visa_error = dynamic_cast<const visa::Error*>(&error);
    if (!visa_error || !visa_error->connection_gone()) return;
    NamedSession released;
    {
        std::lock_guard lock(registry_mutex);
        const auto entry = std::find_if(connected_resources.begin(), connected_resources.end(),
                                        [&](const auto& e) { return e.second.session == found.session; });
        if (entry == connected_resources.end()) return;
        released = std::move(entry->second);
        connected_resources.erase(entry);
        std::erase_if(connected_resources_name, [&](const auto& e) { return e.first == found.resource_name; });
        lost_resources.insert(found.resource_name);
    }
    LOG_WARNING(logger(),
                "Connection lost, removed from connected_resources cache. serial_number: {} - resource_name: {}. "
                "The next command opens it again.",
                shown(serial_number), shown(found.resource_name));
    try_again_in_background({found.resource_name});
    // `released` goes out of scope here, without the mutex, and closes what is left of the session.
}

void AgentVisa::clear_connected_resources() {
    decltype(connected_resources) released;
    {
        std::lock_guard lock(registry_mutex);
        released.swap(connected_resources);
        connected_resources_name.clear();
    }
    // `released` goes out of scope here, without the mutex: the sessions nothing else holds close.
}

void AgentVisa::close_connected_resources() {
    std::vector<SessionPtr> snapshot;
    {
        std::lock_guard lock(registry_mutex);
        for (const auto& entry : connected_resources) snapshot.push_back(entry.second.session);
    }
    for (const SessionPtr& session : snapshot) close_resource_quiet(session);
    decltype(connected_resources) released;
    {
        std::lock_guard lock(registry_mutex);
        released.swap(connected_resources);
        connected_resources_name.clear();
    }
}

std::vector<std::string> AgentVisa::collect_resources() {
    {
        std::lock_guard lock(registry_mutex);
        resource_serial_numbers.clear();
    }
    try {
        // Every listed name not in the name cache is probed, silent or not: this is how a silent
        // one comes back. The probes run at once; their findings are taken in the listing's order.
        struct Step {
            std::string name;
            std::string cached;  // serial number from the name cache
            bool answering = false;  // answered when last probed: worth its whole probe
            std::shared_ptr<Probe> probe;
        };
        std::vector<Step> steps;
        for (std::string& name : list_resource_names()) {
            Step step;
            step.name = std::move(name);
            std::lock_guard lock(registry_mutex);
            const auto entry = std::find_if(connected_resources_name.begin(), connected_resources_name.end(),
                                            [&](const auto& e) { return e.first == step.name; });
            if (entry != connected_resources_name.end()) step.cached = entry->second;
            step.answering = known_serial_numbers.contains(step.name) && !silent_resources.contains(step.name) &&
                             !lost_resources.contains(step.name);
            steps.push_back(std::move(step));
        }
        // Those known to answer first, so that silent ones never keep them waiting for a thread.
        for (const bool answering : {true, false})
            for (Step& step : steps)
                if (step.cached.empty() && step.answering == answering) step.probe = start_probe(step.name);
        const Clock::time_point deadline = Clock::now() + straggler_wait;
        for (const Step& step : steps) {
            if (!step.cached.empty()) {
                LOG_DEBUG(logger(), "Find serial_number in connected_resources_name cache. resource_name: {}.",
                          shown(step.name));
                std::lock_guard lock(registry_mutex);
                resource_serial_numbers.push_back(step.cached);
            } else if (step.probe) {
                take_probe(*step.probe, step.answering ? std::nullopt : std::optional(deadline));
            }
        }
        update_connected_resources_list();
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. collect resources failed. {}", describe_error(error));
    }
    std::lock_guard lock(registry_mutex);
    return resource_serial_numbers;
}

std::shared_ptr<AgentVisa::Probe> AgentVisa::start_probe(const std::string& resource_name) {
    std::lock_guard lock(probe_mutex);
    if (retry_running.contains(resource_name)) return nullptr;
    std::shared_ptr<Probe>& probe = collection_probes[resource_name];
    if (probe) {
        probe->left = false;  // one a previous collection left: this one takes it
        return probe;
    }
    probe = std::make_shared<Probe>(resource_name);
    probe_pool.submit([this, probe = probe] { run_probe(*probe); });
    return probe;
}

void AgentVisa::run_probe(Probe& probe) {
    {
        const agent_log::KeepRecords keep(probe.records);
        const KeepIdentities identities(probe.identities);
        const auto probing = resource_locks.lock(probe.resource_name);
        // Not kept: the session closes as soon as the serial number is known.
        probe.serial_number = open_resource_quiet(probe.resource_name).first;
    }
    bool left = false;
    {
        std::lock_guard lock(probe_mutex);
        probe.done = true;
        left = probe.left;
        collection_probes.erase(probe.resource_name);
        probe_ended.notify_all();
    }
    if (left) add_probe_findings(probe);
}

void AgentVisa::take_probe(Probe& probe, std::optional<Clock::time_point> until) {
    {
        std::unique_lock lock(probe_mutex);
        const auto done = [&] { return probe.done; };
        if (!until)
            probe_ended.wait(lock, done);
        else if (!probe_ended.wait_until(lock, *until, done)) {
            probe.left = true;
            return;
        }
    }
    add_probe_findings(probe);
    if (probe.serial_number && !probe.serial_number->empty()) {
        std::lock_guard lock(registry_mutex);
        resource_serial_numbers.push_back(*probe.serial_number);
    }
}

void AgentVisa::add_probe_findings(Probe& probe) {
    probe.records.write();
    for (ResourceInfo& info : probe.identities) add_identity(std::move(info));
    probe.identities.clear();
}

void AgentVisa::try_again_in_background(const std::vector<std::string>& resource_names) {
    std::lock_guard lock(probe_mutex);
    last_unanswered = Clock::now();
    for (const std::string& name : resource_names)
        if (retrying.insert(name).second) probe_pool.submit([this, name] { try_again(name); });
}

void AgentVisa::try_again(const std::string& resource_name) {
    const Clock::time_point began = Clock::now();
    bool probing = false;
    {
        std::lock_guard lock(probe_mutex);
        // A collection's probe of it under way tells the same.
        probing = !collection_probes.contains(resource_name);
        if (probing) retry_running.insert(resource_name);
    }
    if (probing) {
        if (auto held = resource_locks.try_lock(resource_name)) {
            agent_log::KeptRecords records;
            {
                const agent_log::KeepRecords keep(records);
                // Kept: the next command for what it holds finds it in the cache.
                open_resource_quiet(resource_name, true);
            }
            records.write();
        }
    }
    bool away = false;
    {
        std::lock_guard lock(registry_mutex);
        away = silent_resources.contains(resource_name) || lost_resources.contains(resource_name);
    }
    std::lock_guard lock(probe_mutex);
    retry_running.erase(resource_name);
    if (away && Clock::now() - last_unanswered <= asking_window)
        probe_pool.submit([this, resource_name] { try_again(resource_name); }, began + retry_interval);
    else
        retrying.erase(resource_name);
}

std::vector<ResourceInfo> AgentVisa::find_connected_resources_list() {
    std::vector<ResourceInfo> copy = connected_resources_list_quiet();
    LOG_DEBUG(logger(), "connected_resources_list{}", render_resource_list(copy));
    return copy;
}

std::vector<ResourceInfo> AgentVisa::connected_resources_list_quiet() {
    std::lock_guard lock(registry_mutex);
    return connected_resources_list;
}

SessionPtr AgentVisa::find_resource(const std::string& serial_number, bool keep_connection) {
    return find_resource(serial_number, keep_connection, WithResourceName{}).session;
}

// The search itself, under the operation name the log shows; also tells the resource name.
AgentVisa::NamedSession AgentVisa::find_resource(const std::string& serial_number, bool keep_connection,
                                                 WithResourceName) {
    try {
        NamedSession cached;
        {
            std::lock_guard lock(registry_mutex);
            const auto entry = std::find_if(connected_resources.begin(), connected_resources.end(),
                                            [&](const auto& e) { return e.first == serial_number; });
            if (entry != connected_resources.end()) cached = entry->second;
        }
        if (cached.session) {
            LOG_DEBUG(logger(), "Find resource in connected_resources cache. serial_number: {}.",
                      shown(serial_number));
            return cached;
        }
        std::vector<std::string> passed;  // names that may hold it but were not opened
        for (const std::string& name : list_resource_names()) {
            if (passes_by(name)) {
                passed.push_back(name);
                continue;
            }
            // Another thread probes or uses it: waited for only when it is this serial number's
            // own instrument.
            std::optional<ResourceLocks::Guard> probing = resource_locks.try_lock(name);
            if (!probing) {
                const std::optional<std::string> known = known_serial_number(name);
                if (known != serial_number) {
                    LOG_DEBUG(logger(), "Skip busy resource. resource_name: {}.", shown(name));
                    if (!known) passed.push_back(name);
                    continue;
                }
                probing.emplace(resource_locks.lock(name));
            }
            // Asked again after the lock: the probe that held it may just have found the name silent.
            if (passes_by(name)) {
                passed.push_back(name);
                continue;
            }
            // A session that does not match and is not cached closes at the end of this pass.
            auto [found_serial_number, session] = open_resource_quiet(name, keep_connection);
            if (session && found_serial_number == serial_number) return {std::move(session), name};
        }
        try_again_in_background(passed);
        return {};
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. can not found resource. serial_number: {}. {}", shown(serial_number),
                  describe_error(error));
        return {};
    }
}

bool AgentVisa::is_silent(const std::string& resource_name) {
    std::lock_guard lock(registry_mutex);
    return silent_resources.contains(resource_name);
}

void AgentVisa::set_silent(const std::string& resource_name, bool silent) {
    std::lock_guard lock(registry_mutex);
    lost_resources.erase(resource_name);
    if (silent)
        silent_resources.insert(resource_name);
    else
        silent_resources.erase(resource_name);
}

bool AgentVisa::passes_by(const std::string& resource_name) {
    bool silent = false;
    bool lost = false;
    {
        std::lock_guard lock(registry_mutex);
        silent = silent_resources.contains(resource_name);
        lost = lost_resources.contains(resource_name);
    }
    // Told as the search's own records.
    if (silent)
        LOG_FOR("find_resource", logger(), spdlog::level::debug, "Skip silent resource. resource_name: {}.",
                shown(resource_name));
    else if (lost)
        LOG_FOR("find_resource", logger(), spdlog::level::debug, "Skip lost resource. resource_name: {}.",
                shown(resource_name));
    return silent || lost;
}

std::optional<std::string> AgentVisa::known_serial_number(const std::string& resource_name) {
    std::lock_guard lock(registry_mutex);
    const auto known = known_serial_numbers.find(resource_name);
    if (known == known_serial_numbers.end()) return std::nullopt;
    return known->second;
}

std::vector<std::string> AgentVisa::list_resource_names() {
    std::vector<std::string> names;
    try {
        names = rm->find_resources(search_expression);
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. {}", describe_error(error));
    }
    if (names.empty()) {
        LOG_ERROR(logger(), "Resources Not Found. ");
        return {};
    }
    LOG_DEBUG(logger(), "Found Resources: {}", render_names(names));
    return names;
}

std::pair<Text, SessionPtr> AgentVisa::open_resource_quiet(const std::string& resource_name, bool keep_connection) {
    const bool silent_before = is_silent(resource_name);
    try {
        SessionPtr session = open_resource(resource_name);
        std::string serial_number = find_resource_serial_number(session);
        {
            std::lock_guard lock(registry_mutex);
            known_serial_numbers[resource_name] = serial_number;
        }
        if (keep_connection) {
            NamedSession replaced{session, resource_name};
            {
                std::lock_guard lock(registry_mutex);
                const auto entry = std::find_if(connected_resources.begin(), connected_resources.end(),
                                                [&](const auto& e) { return e.first == serial_number; });
                if (entry != connected_resources.end())
                    std::swap(entry->second, replaced);  // keeps its place in the cache order
                else
                    connected_resources.emplace_back(serial_number, NamedSession{session, resource_name});
                const auto name = std::find_if(connected_resources_name.begin(), connected_resources_name.end(),
                                               [&](const auto& e) { return e.first == resource_name; });
                if (name != connected_resources_name.end())
                    name->second = serial_number;
                else
                    connected_resources_name.emplace_back(resource_name, serial_number);
            }
            // The replaced session is released here, outside the mutex.
        }
        return {std::move(serial_number), std::move(session)};
    } catch (const std::exception& error) {
        // A resource that stays silent is news once; its repeats go to DEBUG until it answers.
        const bool repeated = silent_before && is_silent(resource_name);
        LOG_AT(logger(), repeated ? spdlog::level::debug : spdlog::level::err,
               "Error occurred. open resource failed. {}: {}", shown(resource_name), describe_error(error));
        return {std::nullopt, nullptr};
    }
}

SessionPtr AgentVisa::open_resource(const std::string& resource_name) {
    // The one session this operation holds; replacing it releases the previous one.
    SessionPtr held;
    // Silent when last probed: its failures are no news until it has answered again.
    const spdlog::level::level_enum failure_level = is_silent(resource_name) ? spdlog::level::debug
                                                                              : spdlog::level::warn;
    for (std::size_t attempt = 0; attempt < BAUD_RATE.size(); ++attempt) {
        const std::optional<std::uint32_t> baud_rate = BAUD_RATE[attempt];
        if (attempt > 0) LOG_AT(logger(), failure_level, "Retry with band rate: {}", *baud_rate);
        try {
            held = rm->open(resource_name, baud_rate);
            if (!query_resource_idn(held).empty()) {
                LOG_INFO(logger(), "Open resource succeed: {}.", shown(resource_name));
                set_silent(resource_name, false);
                return held;
            }
        } catch (const std::exception& error) {
            LOG_AT(logger(), failure_level, "Can not open resource: {}, {}.", shown(resource_name),
                   describe_error(error));
        }
    }
    set_silent(resource_name, true);
    throw visa::Error(visa::status::VI_ERROR_RSRC_NFOUND,
                      "Insufficient location information or the requested device or resource is not present "
                      "in the system.");
}

void AgentVisa::close_resource_quiet(const SessionPtr& resource) {
    try {
        if (resource) resource->close();
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. close resource failed. {}", describe_error(error));
    }
}

std::string AgentVisa::query_resource_idn(const SessionPtr& resource) {
    std::string reply = resource->query("*IDN?");
    if (!reply.empty()) {
        ResourceInfo info = parse_identity(reply);
        if (kept_identities)
            kept_identities->push_back(std::move(info));
        else
            add_identity(std::move(info));
    }
    return reply;
}

void AgentVisa::add_identity(ResourceInfo info) {
    std::lock_guard lock(registry_mutex);
    if (std::find(connected_resources_list.begin(), connected_resources_list.end(), info) ==
        connected_resources_list.end())
        connected_resources_list.push_back(std::move(info));
}

std::string AgentVisa::find_resource_serial_number(const SessionPtr& resource) {
    const std::string reply = query_resource_idn(resource);
    if (reply.empty()) throw RegistryError("ValueError", "identity reply is empty");
    return split_fields(reply)[2];
}

void AgentVisa::update_connected_resources_list() {
    std::vector<ResourceInfo> copy;
    {
        std::lock_guard lock(registry_mutex);
        std::erase_if(connected_resources_list, [&](const ResourceInfo& info) {
            return std::find(resource_serial_numbers.begin(), resource_serial_numbers.end(), info.serialNumber) ==
                   resource_serial_numbers.end();
        });
        copy = connected_resources_list;
    }
    LOG_DEBUG(logger(), "connected_resources_list{}", render_resource_list(copy));
}
