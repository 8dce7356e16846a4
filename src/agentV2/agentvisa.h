#pragma once
// AgentVisa: the instrument registry. Finds, opens and identifies instruments, keeps the
// sessions that commands opened, and the list of devices seen lately.

#include "agentV2/resource_locks.h"
#include "visa/visa.h"

#include <array>
#include <cstdint>
#include <exception>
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

    struct WithResourceName {};
    // A session whose connection is gone leaves both caches: the next command searches and opens
    // the instrument again, and the next collection probes it.
    void forget_lost_resource(const std::string& serial_number, const NamedSession& found, const std::exception& error);
    NamedSession find_resource(const std::string& serial_number, bool keep_connection, WithResourceName);
    bool is_silent(const std::string& resource_name);
    void set_silent(const std::string& resource_name, bool silent);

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
};

// "[{'maker': 'ACME', 'model': 'PS-1', 'serialNumber': 'A123'}]"
std::string render_resource_list(const std::vector<ResourceInfo>& list);
