#pragma once
// AgentVisa: the instrument registry. Finds, opens and identifies instruments, keeps the
// sessions that commands opened, and the list of devices seen lately.

#include "agentV2/registry/probe_pool.h"
#include "agentV2/registry/resource_locks.h"
#include "visa/visa.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ResourceInfo {
    std::string maker;
    std::string model;
    std::string serialNumber;

    bool operator==(const ResourceInfo&) const = default;
};

using Text = std::optional<std::string>;  // a text that may be absent
using SessionPtr = std::shared_ptr<visa::Session>;

class AgentVisa {
public:
    // Attempt 1 keeps the library's speed; attempts 2 and 3 set these.
    static constexpr std::array<std::optional<std::uint32_t>, 3> BAUD_RATE{std::nullopt, 9600u,
                                                                            19200u};
    static constexpr const char* search_expression = "[USB|TCPIP|GPIB|ASRL]?*::INSTR";

    // Opens the resource manager; the only operation that lets a failure out.
    explicit AgentVisa(const visa::ResourceManagerFactory& factory = visa::open_default_resource_manager);

    static Text create_command(const Text& command, const Text& params);
    bool execute_write_command(const Text& serial_number, const Text& command);
    Text execute_query_command(const Text& serial_number, const Text& command);
    void clear_connected_resources();
    void close_connected_resources();
    std::vector<std::string> collect_resources();
    std::vector<ResourceInfo> find_connected_resources_list();
    // The device list as find_connected_resources_list gives it, without a log record: for a
    // window that looks often and shows only what changed.
    std::vector<ResourceInfo> connected_resources_list_quiet();

    // Inner operations, public for tests.
    SessionPtr find_resource(const std::string& serial_number, bool keep_connection);
    std::vector<std::string> list_resource_names();
    std::pair<Text, SessionPtr> open_resource_quiet(const std::string& resource_name,
                                                    bool keep_connection = false);
    SessionPtr open_resource(const std::string& resource_name);
    void close_resource_quiet(const SessionPtr& resource);
    std::string query_resource_idn(const SessionPtr& resource);
    std::string find_resource_serial_number(const SessionPtr& resource);
    void update_connected_resources_list();

private:
    // A session and the resource name it was opened on, whose lock its exchanges take.
    struct NamedSession {
        SessionPtr session;
        std::string resource_name;
    };

    // Tells the log, once each way, when a session falls out of step or comes back in step
    // across one exchange.
    class StepWatch {
    public:
        // `operation` names the operation in the log.
        StepWatch(const NamedSession& watched, const char* operation);
        ~StepWatch();
        StepWatch(const StepWatch&) = delete;
        StepWatch& operator=(const StepWatch&) = delete;

    private:
        const NamedSession& watched_;
        const char* operation_;
        bool was_in_step_;
    };

    // One resource's probe for a collection; its records and identities wait until the
    // collection takes them in the listing's order.
    struct Probe;

    struct WithResourceName {};
    // A session whose connection is gone leaves both caches: the next command searches and opens
    // the instrument again, and the next collection probes it.
    void forget_lost_resource(const std::string& serial_number, const NamedSession& found, const std::exception& error);
    NamedSession find_resource(const std::string& serial_number, bool keep_connection, WithResourceName);
    bool is_silent(const std::string& resource_name);
    // Also ends a lost mark: the name has been probed since.
    void set_silent(const std::string& resource_name, bool silent);
    // Whether a command's search passes `resource_name` by (silent or lost), said in the log.
    bool passes_by(const std::string& resource_name);
    std::optional<std::string> known_serial_number(const std::string& resource_name);
    void add_identity(ResourceInfo info);

    // The collection's probe of `resource_name`, begun now or already under way; nothing when a
    // background try is probing it.
    std::shared_ptr<Probe> start_probe(const std::string& resource_name);
    void run_probe(Probe& probe);
    // Waits for `probe` (for ever, or until `until`), then writes its records and identities and
    // counts its serial number. One not done by then goes on without the collection.
    void take_probe(Probe& probe, std::optional<std::chrono::steady_clock::time_point> until);
    void add_probe_findings(Probe& probe);

    // A command found nothing: `resource_names` may hold what it asked for and are tried again,
    // at once and then at intervals for as long as commands keep finding nothing.
    void try_again_in_background(const std::vector<std::string>& resource_names);
    void try_again(const std::string& resource_name);

    std::unique_ptr<visa::ResourceManager> rm;
    // Taken before the registry mutex, never while holding it: one thread at a time talks to
    // a resource, from its opening to the end of each exchange.
    ResourceLocks resource_locks;
    // Guards the containers below; never held across instrument I/O.
    std::mutex registry_mutex;
    std::vector<std::pair<std::string, NamedSession>> connected_resources;  // insertion order
    std::vector<std::pair<std::string, std::string>> connected_resources_name;
    std::vector<ResourceInfo> connected_resources_list;
    std::vector<std::string> resource_serial_numbers;
    // Names whose three opening attempts all failed when last probed; commands pass them by.
    std::set<std::string> silent_resources;
    // Names whose cached session lost its connection, not probed since; commands pass them by.
    std::set<std::string> lost_resources;
    // The serial number each name gave when it last opened.
    std::map<std::string, std::string> known_serial_numbers;

    // Guards the probes' outcome flags and the fields below; taken before the registry mutex,
    // never while holding it.
    std::mutex probe_mutex;
    std::condition_variable probe_ended;
    std::map<std::string, std::shared_ptr<Probe>> collection_probes;  // under way
    std::set<std::string> retrying;       // names with a background try due or under way
    std::set<std::string> retry_running;  // names a background try is probing now
    std::chrono::steady_clock::time_point last_unanswered{};  // of the last command that found nothing
    // Last: its threads end before the fields they use go.
    ProbePool probe_pool;
};

// "[{'maker': 'ACME', 'model': 'PS-1', 'serialNumber': 'A123'}]"
std::string render_resource_list(const std::vector<ResourceInfo>& list);
