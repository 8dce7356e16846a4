/*
 * Publishes a list of resource names as a file and takes it away again on destruction. The first
 * line carries the process id of the writer, and the constructor uses it to tell a leftover list
 * from one still in use or from a foreign file. The new list is written in full to a temporary
 * file and then renamed into place. The text is kept in content_, so the destructor can recognise
 * its own file.
 */
#include "sim/resources_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

// writer_of parses what the constructor builds from these two strings, so the process id has to
// stay between them as plain digits.
const std::string header_start = "# Served by orvanta-instrument-sim (process ";
const std::string header_end = "); removed when it stops.\n";

// The file's content; nothing when it does not exist.
std::optional<std::string> read_existing(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The process that wrote a list; nothing when no simulator wrote it.
std::optional<pid_t> writer_of(const std::string& content) {
    if (!content.starts_with(header_start)) return std::nullopt;
    const std::size_t end = content.find(header_end, header_start.size());
    if (end == std::string::npos) return std::nullopt;
    const std::string digits = content.substr(header_start.size(), end - header_start.size());
    // Nine digits at most, so the largest value, 999999999, fits a 32-bit pid_t and std::stol
    // cannot go out of range.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(digits));
}

// Signal 0 delivers nothing and just checks that the process exists. EPERM means it exists but
// belongs to another user, so it counts as running.
bool running(pid_t process) { return ::kill(process, 0) == 0 || errno == EPERM; }

}  // namespace

std::filesystem::path default_resources_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty is treated as unset. The fallback has the user id in its
    // name because /tmp is shared between users.
    if (runtime && *runtime) return std::filesystem::path(runtime) / "orvanta-instrument-sim.resources";
    return "/tmp/orvanta-instrument-sim-" + std::to_string(::getuid()) + ".resources";
}

ResourcesFile::ResourcesFile(std::filesystem::path path, const std::vector<std::string>& names)
    : path_(std::filesystem::absolute(path)), content_(header_start + std::to_string(::getpid()) + header_end) {
    for (const std::string& name : names) content_ += name + "\n";

    if (const auto existing = read_existing(path_); existing && !existing->empty()) {
        const std::optional<pid_t> writer = writer_of(*existing);
        if (!writer)
            throw std::runtime_error(path_.string() + " exists and is not a list this simulator wrote; "
                                     "choose another --resources file or remove it");
        // This process counts as running too, so a second ResourcesFile on the same path is
        // refused while the first one's file is there.
        if (running(*writer))
            throw std::runtime_error(path_.string() + " lists the instruments of a simulator still running (process " +
                                     std::to_string(*writer) + "); stop it or choose another --resources file");
    }

    // Written beside it and renamed over it: a symlink planted at the name is replaced, not followed.
    std::string temporary = path_.string() + ".XXXXXX";
    // mkstemp replaces the Xs in place, so `temporary` holds the real name afterwards. Being in
    // the same directory keeps the rename within one file system, where it is atomic.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0644);
    int error = 0;
    for (std::size_t written = 0; written < content_.size() && error == 0;) {
        // A write may take part of the data, so the next one continues at the offset reached. An
        // interrupted call is repeated, and a result of 0 becomes EIO so the loop cannot spin.
        const ssize_t n = ::write(fd, content_.data() + written, content_.size() - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            error = n < 0 ? errno : EIO;
    }
    // Closing can report a write error that came late, but an earlier error is kept since it is
    // the cause.
    if (::close(fd) != 0 && error == 0) error = errno;
    // Renamed after a complete write and close, so a failure before this point leaves the old file
    // as it was.
    if (error == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(error));
    }
}

ResourcesFile::~ResourcesFile() {
    // The comparison covers the whole text, process id included, so a list from another process
    // stays. A missing file compares unequal. A constructor that threw never leads here, so a file
    // it refused is not removed.
    if (read_existing(path_) == content_) ::unlink(path_.c_str());
}

}  // namespace sim
