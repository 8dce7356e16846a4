/*
 * Turns a JSON file of broker settings into a BrokerSettings value, or throws a std::runtime_error
 * that names the file and the fault. read_broker_settings looks at what stands at the path, parses
 * the content and hands the root value to a Reader. The Reader checks member names before values
 * and keeps the path for its messages and the folder for relative file names. The file's mode is
 * checked last, because it matters only once a password has been found.
 */
#include "config/broker.h"

#include "config/file_io.h"
#include "json/json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace config {

namespace fs = std::filesystem;

namespace {

class Reader {
public:
    explicit Reader(const fs::path& path) : path(path), folder(path.parent_path()) {}

    // Members that are absent keep the defaults of BrokerSettings, so {} gives port 1883 without
    // TLS or a login. Names are checked first, so a misspelled member is an error and not a silent
    // default.
    BrokerSettings read(const json::Value& root) {
        if (!root.is_object()) fail("it must hold one JSON object");
        only(root, "", {"port", "tls", "username", "password"});
        BrokerSettings settings;
        if (const json::Value* port = root.find("port")) settings.port = read_port(*port);
        if (const json::Value* tls = root.find("tls")) settings.tls = read_tls(*tls);
        const auto username = text(root, "username");
        const auto password = text(root, "password");
        if (password && !username) fail("\"password\" needs a \"username\"");
        if (username) settings.login = Login{*username, password};
        return settings;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(detail::shown(path) + ": " + what);
    }

private:
    // `where` only prefixes the name in the message: a stray "x" inside the tls object is reported
    // as "tls.x".
    void only(const json::Value& object, const std::string& where, std::initializer_list<std::string_view> names) {
        for (const auto& [name, value] : object.as_object()) {
            bool known = false;
            for (const auto allowed : names) known = known || name == allowed;
            if (!known) fail("unknown member \"" + where + json::log_safe(name) + "\"");
        }
    }

    int read_port(const json::Value& value) {
        if (value.kind() == json::Value::Kind::integer) {
            const std::string& digits = value.integer_digits();
            // At most five digits reach std::stoi, so it cannot overflow. 70000 passes this test
            // and is refused by the range check, -1 is refused here by its sign, and a value of
            // another kind goes straight to the failure below.
            if (digits.size() <= 5 && digits[0] != '-') {
                const int port = std::stoi(digits);
                if (port >= 1 && port <= 65535) return port;
            }
        }
        fail("\"port\" must be a whole number from 1 to 65535");
    }

    // An object without members is enough to turn TLS on, since read() then stores a Tls with its
    // defaults.
    Tls read_tls(const json::Value& value) {
        if (!value.is_object()) fail("\"tls\" must be an object ({} for TLS with the system's CA store)");
        only(value, "tls.", {"caFile", "certFile", "keyFile", "verifyHostname"});
        Tls tls;
        tls.ca_file = file(value, "caFile");
        tls.cert_file = file(value, "certFile");
        tls.key_file = file(value, "keyFile");
        if (tls.cert_file.has_value() != tls.key_file.has_value())
            fail("\"tls.certFile\" and \"tls.keyFile\" go together");
        if (const json::Value* verify = value.find("verifyHostname")) {
            if (verify->kind() != json::Value::Kind::boolean) fail("\"tls.verifyHostname\" must be true or false");
            tls.verify_hostname = verify->as_bool();
        }
        return tls;
    }

    // Absent gives nothing, while an empty text is an error, so a caller that gets a value knows
    // it is not empty.
    std::optional<std::string> text(const json::Value& object, const char* name) {
        const json::Value* value = object.find(name);
        if (!value) return std::nullopt;
        if (!value->is_string() || value->as_string().empty()) fail(std::string("\"") + name + "\" must be a non-empty text");
        return value->as_string();
    }

    // A file the TLS set-up reads, relative to this file's folder; it must be readable now.
    std::optional<std::string> file(const json::Value& object, const char* name) {
        auto given = text(object, name);
        if (!given) return std::nullopt;
        // An absolute name replaces the folder: in /a, "ca.pem" becomes /a/ca.pem but /etc/ca.pem
        // stays as it is.
        const fs::path full = folder / fs::path(*given);
#if defined(_WIN32)
        std::FILE* opened = _wfopen(full.c_str(), L"rb");
#else
        std::FILE* opened = std::fopen(full.c_str(), "rb");
#endif
        if (!opened) {
            // errno is saved before the message is built, as the calls that build it may change
            // it.
            const std::error_code error(errno, std::generic_category());
            fail(std::string("\"tls.") + name + "\" " + detail::shown(full) + " cannot be read: " + error.message());
        }
        std::fclose(opened);
        return full.string();
    }

    const fs::path path;
    const fs::path folder;
};

// As ssh does with keys: a password that others may read is not used. Windows keeps who may
// read a file in its access list, not in mode bits; the user's profile folder is private.
void require_private(const fs::path& path, const Reader& reader) {
#if defined(_WIN32)
    (void)path;
    (void)reader;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // it was just read; a race leaves nothing to check
    // The mask covers the group and other bits: 0644 leaves 044 and is refused, 0600 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reader.fail(std::string("it holds a password but others than its owner may read or change it (mode ") + mode +
                    "); make it private with: chmod 600 " + detail::shown(path));
    }
#endif
}

}  // namespace

fs::path broker_settings_path(const fs::path& settings_path) { return settings_path.parent_path() / "broker.json"; }

std::optional<BrokerSettings> read_broker_settings(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Only a missing file means no settings. A status that could not be found out goes on, so that
    // the reading below reports the reason.
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    detail::require_regular_or_nothing(path, status);
    const std::string content = detail::read_whole(path);
    json::Value root;
    try {
        root = json::parse(content);
    } catch (const json::ParseError& e) {
        // The parser quotes what it read last, which may be the password.
        std::string reason = e.what();
        // Without the marker, find gives npos, where erase would throw; the minimum turns that
        // into the end of the text, so nothing is cut.
        reason.erase(std::min(reason.size(), reason.find("; last read")));
        throw std::runtime_error("invalid JSON in " + detail::shown(path) + ": " + reason);
    }
    Reader reader(path);
    BrokerSettings settings = reader.read(root);
    if (settings.login && settings.login->password) require_private(path, reader);
    return settings;
}

}  // namespace config
