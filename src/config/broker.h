#pragma once
// How to reach the broker beyond its host: port, TLS and a login. Kept in broker.json beside the
// settings file, so the settings file keeps its two members; without it the link is plain TCP
// on port 1883 without a login.

#include <filesystem>
#include <optional>
#include <string>

namespace config {

struct Tls {
    std::optional<std::string> ca_file;  // none: the system's CA store
    std::optional<std::string> cert_file;  // the client's certificate and its key, both or neither
    std::optional<std::string> key_file;
    bool verify_hostname = true;
};

struct Login {
    std::string username;
    std::optional<std::string> password;
};

struct BrokerSettings {
    int port = 1883;
    std::optional<Tls> tls;
    std::optional<Login> login;
};

// broker.json in the folder of the settings file.
std::filesystem::path broker_settings_path(const std::filesystem::path& settings_path);

// The settings in the file at path; nothing when there is no file. Relative file names in it
// are taken from the file's folder. Throws std::runtime_error naming the path and what is wrong:
// not JSON, an unknown member, a value of the wrong kind, a file it names that cannot be read,
// or a password in a file that others than its owner may read.
std::optional<BrokerSettings> read_broker_settings(const std::filesystem::path& path);

}  // namespace config
