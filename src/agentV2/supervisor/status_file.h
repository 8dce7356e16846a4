#pragma once
// StatusFile: what a running agent tells `orvanta-agentd --status` about itself. One small JSON
// file per agent beside its key's lock, replaced whole at every change of the link and at every
// report, so a reader never sees half of one. Nothing listens: the reader only reads files.

#include "agentV2/link/end.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct LinkStatus;

class StatusFile {
public:
    struct Agent {
        std::string program;  // "orvanta-agent" or "orvanta-agentd"
        std::int64_t process = 0;
        std::string key;
        std::string broker;  // "host:port"
    };

    // Writes nothing yet: the first link change does.
    StatusFile(std::filesystem::path file, Agent agent);
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // From the network thread.
    void link(const LinkStatus& status);
    // From the report thread, after each report went out.
    void reported(const std::vector<std::string>& serial_numbers);
    // The agent ends: the file goes, and nothing is written any more (a late report included).
    void withdraw();

    const std::filesystem::path& path() const { return file; }

private:
    void write_locked();

    const std::filesystem::path file;
    const Agent agent;
    const std::filesystem::path log_file;  // empty when the agent logs to stderr only

    // Guards everything below: the network and the report thread both change it.
    std::mutex mutex;
    std::string state = "connecting";
    std::int64_t since;  // when the link last came up or went down, or the start
    bool ever_connected = false;
    LinkEnd last_end;
    std::optional<std::int64_t> last_report;
    std::vector<std::string> instruments;
    bool withdrawn = false;
    bool failure_logged = false;
};
