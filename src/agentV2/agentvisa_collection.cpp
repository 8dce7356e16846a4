// Collections and background tries: resources probed together on the pool, each probe's records
// and identities taken in the listing's order, and silent or lost resources tried again while
// commands ask for what they may hold.
#include "agentV2/agentvisa.h"

#include "agentV2/log.h"
#include "agentV2/registry/text.h"

#include <algorithm>

using registry_text::describe_error;
using registry_text::parse_identity;
using registry_text::shown;

namespace {

using Clock = std::chrono::steady_clock;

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
