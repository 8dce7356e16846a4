#pragma once
// The file of served resource names that the agent's built-in backend reads through
// ORVANTA_VISA_RESOURCES. It lives only while the simulator runs: a stale list would send the
// agent to instruments that are gone.

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

// $XDG_RUNTIME_DIR/orvanta-instrument-sim.resources, or /tmp/orvanta-instrument-sim-<uid>.resources.
std::filesystem::path default_resources_file();

class ResourcesFile {
public:
    // Writes `names`, one a line, in one step (readers never see half a list). Replaces an empty
    // file or one a simulator that has ended left; refuses any other file, which is someone else's.
    // Throws std::runtime_error saying what went wrong.
    ResourcesFile(std::filesystem::path path, const std::vector<std::string>& names);
    // Removes the file, unless something else has replaced it since.
    ~ResourcesFile();
    ResourcesFile(const ResourcesFile&) = delete;
    ResourcesFile& operator=(const ResourcesFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string content_;
};

}  // namespace sim
