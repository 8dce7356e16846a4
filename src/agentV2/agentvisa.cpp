/*
 * Runs write and query commands on instruments addressed by serial number, and keeps the sessions
 * it opens for the commands that follow. A command first looks in the session cache; on a miss it
 * goes through the resource names, opens and identifies each candidate, and stops at the one whose
 * serial number matches. Names marked silent or lost are passed by and, if the search fails,
 * handed to a background retry. registry_mutex covers the caches, marks and lists for short steps
 * in memory only; talking to a device happens under that resource's own lock from resource_locks.
 * Sessions leave the cache under the mutex but are released after it.
 */
#include "agentV2/agentvisa.h"

#include "agentV2/log.h"
#include "agentV2/registry/text.h"
#include "json/json.h"

#include <algorithm>
#include <exception>
#include <string_view>

using registry_text::command_text;
using registry_text::describe_error;
using registry_text::RegistryError;
using registry_text::render_names;
using registry_text::shown;
using registry_text::split_fields;

namespace {

// Enough for a rack's silent ports and its instruments at once; idle ones go between collections
// only when nothing is probed for longer than a report's period.
constexpr std::size_t probe_threads = 16;
constexpr auto probe_idle_time = std::chrono::seconds(15);
// How long a search waits in all for busy resources that were never identified: enough for an
// answering instrument's probe, within what silent ports may cost the command path.
constexpr auto unknown_busy_wait = std::chrono::milliseconds(500);

const agent_log::Logger& logger() { return agent_log::channels().agentvisa; }

}  // namespace

AgentVisa::AgentVisa(const visa::ResourceManagerFactory& factory)
    : rm(factory()), probe_pool(probe_threads, probe_idle_time) {
    // A factory may return null instead of throwing. Refusing it here lets the rest of the class
    // use rm without a check.
    if (!rm) throw visa::Error(visa::status::VI_ERROR_LIBRARY_NFOUND, "No resource manager could be opened.");
}

// Joins the two with one space only when both hold text: "VOLT" and "5" give "VOLT 5". Otherwise
// the command is returned as it came, so params without a command are dropped and a null command
// stays null.
Text AgentVisa::create_command(const Text& command, const Text& params) {
    if (command && params && !command->empty() && !params->empty()) return *command + " " + *params;
    return command;
}

// Returns false for a null or empty serial number, for an instrument that is not found and for a
// failed write. The caller decides what that means: an "output" command ends the transaction, a
// "write" only logs a warning.
bool AgentVisa::execute_write_command(const Text& serial_number, const Text& command) {
    LOG_INFO(logger(), "Execute command. serial_number: {} - command: {}.", shown(serial_number), shown(command));
    if (!serial_number || serial_number->empty()) {
        LOG_ERROR(logger(), "Error occurred. serial_number invalid: serial_number: {} - command: {}.",
                  shown(serial_number), shown(command));
        return false;
    }
    // The session is kept, so the next command for this serial number is answered from the cache
    // and needs no search.
    const NamedSession found = find_resource(*serial_number, true, WithResourceName{});
    if (!found.session) return false;
    try {
        {
            // The search gave up its own lock on the resource when it returned, so the exchange
            // takes it again. The lock is declared before the watch and therefore outlives it: the
            // watch makes its last look at the session while no other holder of the lock can use
            // it.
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
        // By now unwinding has released the resource lock, so the session is dropped and the retry
        // started without holding it.
        forget_lost_resource(*serial_number, found, error);
        return false;
    }
}

// Takes the same route as a write. Null means that no reply was obtained, while an empty string is
// a reply that was empty; process_message keeps the two apart in the result it sends.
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
        // Only an error that says the connection is gone drops the session; after other failures
        // it stays cached for the next query.
        forget_lost_resource(*serial_number, found, error);
        return std::nullopt;
    }
}

// Notes whether the session was in step before the exchange, so that the destructor can report a
// change and stay quiet when nothing changed. The operation name is passed in because the records
// are to appear under the command's name, not the destructor's.
AgentVisa::StepWatch::StepWatch(const NamedSession& watched, const char* operation)
    : watched_(watched), operation_(operation), was_in_step_(watched.session->in_step()) {}

// Runs on the error path too, before the command's catch block, so a query that throws and leaves
// the session out of step has that recorded ahead of its own error.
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
    // Errors of other types, and VISA errors that leave the connection up, keep the cached
    // session.
    if (!visa_error || !visa_error->connection_gone()) return;
    NamedSession released;
    {
        std::lock_guard lock(registry_mutex);
        // Looked up by session, not by serial number: another thread may already have replaced the
        // entry with a newer session for the same instrument, and that one must stay. If the
        // failed session is no longer cached, nothing is marked lost and no retry is started.
        const auto entry = std::find_if(connected_resources.begin(), connected_resources.end(),
                                        [&](const auto& e) { return e.second.session == found.session; });
        if (entry == connected_resources.end()) return;
        released = std::move(entry->second);
        connected_resources.erase(entry);
        std::erase_if(connected_resources_name, [&](const auto& e) { return e.first == found.resource_name; });
        // From here searches pass the name by, until a probe's outcome reaches set_silent and
        // lifts the mark. It is set under the same lock as the removal, so no search sees the name
        // uncached but not yet marked.
        lost_resources.insert(found.resource_name);
    }
    LOG_WARNING(logger(),
                "Connection lost, removed from connected_resources cache. serial_number: {} - resource_name: {}. "
                "The next command opens it again.",
                shown(serial_number), shown(found.resource_name));
    try_again_in_background({found.resource_name});
    // `released` goes out of scope here, without the mutex, and closes what is left of the session.
}

// Unlike close_connected_resources, this does not call close: a session in use by another thread
// stays open until that thread lets go of it. The silent and lost marks and the known serial
// numbers are kept.
void AgentVisa::clear_connected_resources() {
    decltype(connected_resources) released;
    {
        std::lock_guard lock(registry_mutex);
        released.swap(connected_resources);
        connected_resources_name.clear();
    }
    // `released` goes out of scope here, without the mutex: the sessions nothing else holds close.
}

// The pointers are copied under the mutex and closed without it, so a slow close does not hold up
// threads that need the caches. A close that fails is logged and the remaining sessions are still
// closed.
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

std::vector<ResourceInfo> AgentVisa::find_connected_resources_list() {
    std::vector<ResourceInfo> copy = connected_resources_list_quiet();
    LOG_DEBUG(logger(), "connected_resources_list{}", render_resource_list(copy));
    return copy;
}

// Returns a copy, so the caller can read it without the mutex while the list changes.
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
            // The copy shares ownership, so the session outlives a clearing of the cache by
            // another thread while this command uses it.
            if (entry != connected_resources.end()) cached = entry->second;
        }
        if (cached.session) {
            LOG_DEBUG(logger(), "Find resource in connected_resources cache. serial_number: {}.",
                      shown(serial_number));
            return cached;
        }
        std::vector<std::string> passed;  // names that may hold it but were not opened
        // One deadline serves the whole search, and listing the names counts against it. If the
        // first unidentified busy resource uses up 400 ms, 100 ms at most are left for all the
        // later ones; the wait does not add up per port.
        const auto busy_deadline = std::chrono::steady_clock::now() + unknown_busy_wait;
        for (const std::string& name : list_resource_names()) {
            if (passes_by(name)) {
                passed.push_back(name);
                continue;
            }
            // Another thread probes or uses it: waited for only when it is this serial number's
            // own instrument.
            std::optional<ResourceLocks::Guard> probing = resource_locks.try_lock(name);
            if (!probing) {
                // A busy name falls into one of three cases. Last identified as the wanted serial
                // number, it is waited for without limit; never identified, until the shared
                // deadline; identified as another instrument, not at all.
                const std::optional<std::string> known = known_serial_number(name);
                if (known == serial_number)
                    probing.emplace(resource_locks.lock(name));
                else if (!known)
                    // Never identified: it may be this instrument, whose probe ends soon; a silent
                    // port's probe does not, and the search goes on without it.
                    probing = resource_locks.try_lock_until(name, busy_deadline);
                if (!probing) {
                    LOG_DEBUG(logger(), "Skip busy resource. resource_name: {}.", shown(name));
                    // A name known to belong to another instrument is not worth a retry for this
                    // one, so only unidentified names are passed on.
                    if (!known) passed.push_back(name);
                    continue;
                }
            }
            // Asked again after the lock: the probe that held it may just have found the name silent.
            if (passes_by(name)) {
                passed.push_back(name);
                continue;
            }
            // A session that does not match and is not cached closes at the end of this pass.
            auto [found_serial_number, session] = open_resource_quiet(name, keep_connection);
            // With keep_connection, instruments met on the way are cached as well: a search for C
            // that first opens A and B leaves all three ready for later commands. The resource
            // lock ends with this return, so the caller must lock the name again before using the
            // session.
            if (session && found_serial_number == serial_number) return {std::move(session), name};
        }
        // Reached only when no name matched; a search that succeeds starts no retry, whatever it
        // skipped.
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

// Records the outcome of a probe. Either outcome lifts the lost mark, so afterwards the name is
// marked silent or not marked at all.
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
        // Both marks are read under one lock for a consistent answer, and logged after it is
        // released. A name with both is reported as silent.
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

// Tells what the name last identified itself as, even if its session has since been closed or
// lost; null means it was never identified.
std::optional<std::string> AgentVisa::known_serial_number(const std::string& resource_name) {
    std::lock_guard lock(registry_mutex);
    const auto known = known_serial_numbers.find(resource_name);
    if (known == known_serial_numbers.end()) return std::nullopt;
    return known->second;
}

// A failed listing is logged and then treated like an empty one, so callers get an empty list and
// not an exception.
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
    // Read before the attempt, because open_resource changes the mark. Silent before and after is
    // a repeat and goes to DEBUG; a first failure is an error, and so is a resource that answered
    // this time but whose serial number could not be read.
    const bool silent_before = is_silent(resource_name);
    try {
        SessionPtr session = open_resource(resource_name);
        std::string serial_number = find_resource_serial_number(session);
        {
            std::lock_guard lock(registry_mutex);
            known_serial_numbers[resource_name] = serial_number;
        }
        if (keep_connection) {
            // Declared outside the lock's scope so that an older session swapped into it is
            // released only after the mutex.
            NamedSession replaced{session, resource_name};
            {
                std::lock_guard lock(registry_mutex);
                const auto entry = std::find_if(connected_resources.begin(), connected_resources.end(),
                                                [&](const auto& e) { return e.first == serial_number; });
                if (entry != connected_resources.end())
                    std::swap(entry->second, replaced);  // keeps its place in the cache order
                else
                    connected_resources.emplace_back(serial_number, NamedSession{session, resource_name});
                // The name-to-serial list changes under the same lock as the session cache, so the
                // two agree. A name that now reports another serial number has its entry
                // overwritten, not doubled.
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

// Tries the rates of BAUD_RATE in order and returns the first session that gives a non-empty
// identity. An exception and an empty identity both lead on to the next rate.
SessionPtr AgentVisa::open_resource(const std::string& resource_name) {
    // The one session this operation holds; replacing it releases the previous one.
    SessionPtr held;
    // Silent when last probed: its failures are no news until it has answered again.
    const spdlog::level::level_enum failure_level = is_silent(resource_name) ? spdlog::level::debug
                                                                              : spdlog::level::warn;
    for (std::size_t attempt = 0; attempt < BAUD_RATE.size(); ++attempt) {
        const std::optional<std::uint32_t> baud_rate = BAUD_RATE[attempt];
        // Every entry of BAUD_RATE after the first must hold a value, since it is dereferenced
        // here; only the first may be empty.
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
    // Marked before the throw, because open_resource_quiet reads the mark in its handler to choose
    // the log level.
    set_silent(resource_name, true);
    throw visa::Error(visa::status::VI_ERROR_RSRC_NFOUND,
                      "Insufficient location information or the requested device or resource is not present "
                      "in the system.");
}

// A null session is ignored and a failed close is only logged, so a caller can go through a list
// of sessions without stopping at one.
void AgentVisa::close_resource_quiet(const SessionPtr& resource) {
    try {
        if (resource) resource->close();
    } catch (const std::exception& error) {
        LOG_ERROR(logger(), "Error occurred. close resource failed. {}", describe_error(error));
    }
}

// Asks for the identity again, as open_resource returns only the session. The serial number is the
// third field: "Maker,Model,SN42,1.0" gives "SN42".
std::string AgentVisa::find_resource_serial_number(const SessionPtr& resource) {
    const std::string reply = query_resource_idn(resource);
    if (reply.empty()) throw RegistryError("ValueError", "identity reply is empty");
    return split_fields(reply)[2];
}

void AgentVisa::update_connected_resources_list() {
    std::vector<ResourceInfo> copy;
    {
        std::lock_guard lock(registry_mutex);
        // Only removes: with A, B and C listed and A and C in resource_serial_numbers, B goes and
        // the order of the others stays. If no serial numbers are present, the list ends up empty.
        std::erase_if(connected_resources_list, [&](const ResourceInfo& info) {
            return std::find(resource_serial_numbers.begin(), resource_serial_numbers.end(), info.serialNumber) ==
                   resource_serial_numbers.end();
        });
        // Copied so that the list is rendered for the log without holding the mutex.
        copy = connected_resources_list;
    }
    LOG_DEBUG(logger(), "connected_resources_list{}", render_resource_list(copy));
}
