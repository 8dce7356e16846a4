#pragma once
// The instrument I/O layer: one interface over interchangeable backends (an installed VISA
// library, or the built-in transports).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace visa {

using Status = std::int32_t;

// Completion and error codes with the numeric values of the VISA standard.
namespace status {
inline constexpr Status VI_SUCCESS = 0;
inline constexpr Status VI_SUCCESS_TERM_CHAR = 0x3FFF0005;
inline constexpr Status VI_SUCCESS_MAX_CNT = 0x3FFF0006;
inline constexpr Status VI_ERROR_SYSTEM_ERROR = static_cast<Status>(0xBFFF0000);
inline constexpr Status VI_ERROR_INV_OBJECT = static_cast<Status>(0xBFFF000E);
inline constexpr Status VI_ERROR_RSRC_LOCKED = static_cast<Status>(0xBFFF000F);
inline constexpr Status VI_ERROR_INV_EXPR = static_cast<Status>(0xBFFF0010);
inline constexpr Status VI_ERROR_RSRC_NFOUND = static_cast<Status>(0xBFFF0011);
inline constexpr Status VI_ERROR_INV_RSRC_NAME = static_cast<Status>(0xBFFF0012);
inline constexpr Status VI_ERROR_TMO = static_cast<Status>(0xBFFF0015);
inline constexpr Status VI_ERROR_CLOSING_FAILED = static_cast<Status>(0xBFFF0016);
inline constexpr Status VI_ERROR_NSUP_ATTR = static_cast<Status>(0xBFFF001D);
inline constexpr Status VI_ERROR_NSUP_ATTR_STATE = static_cast<Status>(0xBFFF001E);
inline constexpr Status VI_ERROR_ALLOC = static_cast<Status>(0xBFFF003C);
inline constexpr Status VI_ERROR_IO = static_cast<Status>(0xBFFF003E);
inline constexpr Status VI_ERROR_NLISTENERS = static_cast<Status>(0xBFFF005F);
inline constexpr Status VI_ERROR_LIBRARY_NFOUND = static_cast<Status>(0xBFFF009E);
inline constexpr Status VI_ERROR_CONN_LOST = static_cast<Status>(0xBFFF00A6);
}  // namespace status

// "VI_ERROR_TMO" for a known code, the decimal value otherwise.
std::string status_name(Status code);

// A failed VISA operation. what() reads "VI_ERROR_RSRC_NFOUND (-1073807343): <description>".
class Error : public std::runtime_error {
public:
    // `connection_gone` defaults to what VI_ERROR_CONN_LOST means.
    Error(Status code, const std::string& description);
    Error(Status code, const std::string& description, bool connection_gone);
    Status code() const noexcept { return code_; }
    // The session can never reach its instrument again (connection lost or closed by the peer,
    // the device vanished); a new session may. A timeout is not such a failure.
    bool connection_gone() const noexcept { return connection_gone_; }

private:
    Status code_;
    bool connection_gone_;
};

// A command or a reply holding a character outside ASCII; nothing of such a command is sent.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One open instrument session. Closed by close() or, at the latest, when the last
// shared_ptr to it is released. A session is used by one thread at a time; different sessions
// may be used from different threads at once.
class Session {
public:
    virtual ~Session() = default;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends `text` followed by CR LF. Fails with EncodingError on a character outside ASCII,
    // with Error on an I/O failure.
    void write(std::string_view text);
    // write(text), then reads up to the instrument's end of message, terminator included.
    // A reply holding a character outside ASCII fails with EncodingError.
    std::string query(std::string_view text);
    // Explicit close; a second close, or the release after it, does nothing.
    virtual void close() = 0;
    // False while a reply may answer another command than its own (a line whose read timed
    // out); its queries fail until it is back in step.
    virtual bool in_step() const { return true; }

protected:
    // Called by query() before the command is written.
    virtual void begin_query() {}
    virtual void write_bytes(std::string_view bytes) = 0;
    virtual std::string read_message() = 0;
};

// find_resources and open may run on several threads at once (the registry calls them
// without a lock of its own). A session may outlive the manager that opened it.
class ResourceManager {
public:
    virtual ~ResourceManager() = default;

    // Names matching a VISA resource expression, in the backend's order. May fail with
    // VI_ERROR_RSRC_NFOUND when nothing matches.
    virtual std::vector<std::string> find_resources(std::string_view expression) = 0;
    // Opens `resource_name`; with a baud rate, sets it (serial resources only: any other
    // resource fails, and the session opened for it is closed).
    virtual std::shared_ptr<Session> open(std::string_view resource_name,
                                          std::optional<std::uint32_t> baud_rate) = 0;
};

using ResourceManagerFactory = std::function<std::unique_ptr<ResourceManager>()>;

// The default resource manager: the library named by ORVANTA_VISA_LIBRARY, the word "builtin"
// for the built-in transports, or, when unset, the platform's standard VISA library names, and
// the built-in transports when none of them loads.
std::unique_ptr<ResourceManager> open_default_resource_manager();
// The same, calling `on_fallback` with the library names tried when the built-in transports
// serve because none of them loaded.
std::unique_ptr<ResourceManager> open_default_resource_manager_noting_fallback(
    const std::function<void(const std::string& tried)>& on_fallback);

}  // namespace visa
