/*
 * Reads whole files, and replaces them by way of a temporary file in the target's folder. Thin
 * wrappers give the Windows and POSIX calls one shape, so the loops and the order of steps are
 * written once. Failed system calls travel as std::system_error, which the two public functions
 * that read and replace turn into a message with the path. Descriptor and TempFile clean up when a
 * step throws, so a failed replacement leaves the old file in place.
 */
#include "config/file_io.h"

#include <cerrno>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace config::detail {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// Binary mode keeps the C runtime from translating line ends and from taking Ctrl-Z as the end of
// the file.
int open_for_reading(const fs::path& p) { return _wopen(p.c_str(), _O_RDONLY | _O_BINARY); }
int create_new(const fs::path& p) {
    return _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long read_some(int fd, char* buffer, std::size_t size) { return _read(fd, buffer, static_cast<unsigned>(size)); }
long write_some(int fd, const char* data, std::size_t size) { return _write(fd, data, static_cast<unsigned>(size)); }
int flush_to_disk(int fd) { return _commit(fd); }
int close_file(int fd) { return _close(fd); }
void copy_mode(int, const fs::path&) {}
void flush_folder(const fs::path&) {}

// ReplaceFile swaps the new file in under the old one's name, also while another program reads
// the old one (if its handle allows deleting), where a rename over it is refused; it keeps the
// old file's security and attributes, as copy_mode does on POSIX. The first save is a rename.
std::error_code move_into_place(const fs::path& from, const fs::path& to) {
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::make_error_code(std::errc::is_a_directory);
    // ReplaceFileW needs an existing target, hence the separate move for a first save. That move
    // has no flag to overwrite, so it fails if a file has appeared there meanwhile.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
            return {};
    } else if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}
#else
int open_for_reading(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
// O_EXCL makes a taken name fail with EEXIST, which TempFile relies on to try another. The umask
// narrows 0666.
int create_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
long read_some(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int flush_to_disk(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }

// The new file keeps the permissions the user gave the old one.
void copy_mode(int fd, const fs::path& old) {
    struct stat st;
    // On a first save stat fails and the mode from creation stays. fchmod is not narrowed by the
    // umask, so the old bits arrive exactly.
    if (::stat(old.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
}

// Makes the rename itself durable; the data is whole either way, so a failure here is ignored.
void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// On POSIX a rename within one file system swaps the name in one step; the temporary file stands
// in the target's folder for this reason.
std::error_code move_into_place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}
#endif

// Call it directly after the failed call, before anything else can change errno.
[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // An error from closing is lost here; code that must know of it calls close() first.
    ~Descriptor() {
        if (fd_ >= 0) close_file(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    void close() {
        const int fd = fd_;
        // Cleared before closing, so that the destructor does not close the same number again when
        // this throws; by then it could belong to another file.
        fd_ = -1;
        if (close_file(fd) != 0) throw_errno();
    }

private:
    int fd_;
};

// A new file with a unique name beside target, removed unless it was renamed into place.
class TempFile {
public:
    // For config.json the name is like .config.json.tmp-123. A taken name leads to another random
    // number, up to 100 times; a different error ends the attempt at once.
    explicit TempFile(const fs::path& target) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path name = ".";
            name += target.filename();
            name += ".tmp-" + std::to_string(random());
            path_ = target.parent_path() / name;
            const int fd = create_new(path_);
            if (fd >= 0) {
                fd_ = std::make_unique<Descriptor>(fd);
                return;
            }
            if (errno != EEXIST) throw_errno();
        }
        throw std::system_error(std::make_error_code(std::errc::file_exists));
    }
    ~TempFile() {
        // The file is closed before it is removed, since Windows refuses to delete it while this
        // descriptor is open.
        fd_.reset();
        std::error_code ignored;
        if (!renamed_) fs::remove(path_, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    Descriptor& descriptor() { return *fd_; }

    void rename_to(const fs::path& target) {
        if (const std::error_code ec = move_into_place(path_, target)) throw std::system_error(ec);
        // Set only after success, so a failed rename still has the temporary file removed.
        renamed_ = true;
    }

private:
    fs::path path_;
    std::unique_ptr<Descriptor> fd_;
    bool renamed_ = false;
};

// One call may take only part of the content, so the loop drops what was written and goes on with
// the rest. An interrupted call is repeated with the same rest.
void write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const long written = write_some(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A link at path is followed, so replacing the file keeps the user's link.
fs::path resolve_link(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

}  // namespace

void require_regular_or_nothing(const fs::path& path, const fs::file_status& status) {
    const char* kind = nullptr;
    switch (status.type()) {
        case fs::file_type::none:  // unknown: the reading or writing that follows says why
        case fs::file_type::not_found:
        case fs::file_type::regular: return;
        case fs::file_type::directory: kind = "a folder"; break;
        case fs::file_type::block:
        case fs::file_type::character: kind = "a device"; break;
        case fs::file_type::fifo: kind = "a pipe"; break;
        case fs::file_type::socket: kind = "a socket"; break;
        default: kind = "not a regular file"; break;
    }
    // This is a plain std::runtime_error, so it passes the std::system_error handler in
    // replace_whole with its text unchanged.
    throw std::runtime_error(shown(path) + " is " + kind + ", not a settings file; it is left as it is");
}

std::string shown(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string read_whole(const fs::path& path) {
    try {
        const int fd = open_for_reading(path);
        if (fd < 0) throw_errno();
        Descriptor file(fd);
        std::string content;
        char buffer[65536];
        for (;;) {
            // A short count is not the end of the file; only zero is.
            const long count = read_some(file.get(), buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR) continue;
                throw_errno();
            }
            if (count == 0) break;
            content.append(buffer, static_cast<std::size_t>(count));
        }
        file.close();
        return content;
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot read " + shown(path) + ": " + e.code().message());
    }
}

void replace_whole(const fs::path& path, std::string_view content) {
    try {
        const fs::path target = resolve_link(path);
        std::error_code ec;
        // The status is that of the resolved target, while the message names the path the caller
        // gave.
        require_regular_or_nothing(path, fs::status(target, ec));
        TempFile temp(target);
        copy_mode(temp.descriptor().get(), target);
        write_all(temp.descriptor().get(), content);
        // The data must be on disk before the rename, or a crash could leave the final name on an
        // incomplete file.
        if (flush_to_disk(temp.descriptor().get()) != 0) throw_errno();
        // Closing can still report a write error, and it has to come while the old file is
        // untouched.
        temp.descriptor().close();
        temp.rename_to(target);
        // A bare file name has an empty parent path, which cannot be opened; "." stands for the
        // same folder.
        flush_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot write " + shown(path) + ": " + e.code().message());
    }
}

}  // namespace config::detail
