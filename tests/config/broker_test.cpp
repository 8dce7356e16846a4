/*
 * Checks how broker.json is turned into port, TLS and login settings, and when it is refused. Each
 * test writes the files it needs into a temporary folder and reads them back through
 * config::read_broker_settings, directly where settings or none are expected, and through
 * error_of() where the message matters. When the file holds a password its mode must be set before
 * reading, because the mode decides whether it is accepted.
 */
#include "config/broker.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// An empty result means that the file was accepted; the settings themselves are dropped.
std::string error_of(const fs::path& path) {
    try {
        config::read_broker_settings(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(BrokerSettings, NoFileMeansThePlainLink) {
    TempDir home;
    // A missing file yields an empty optional and does not throw.
    EXPECT_FALSE(config::read_broker_settings(home / "broker.json"));
    EXPECT_EQ(config::broker_settings_path(home / ".agent/config.json"), home / ".agent/broker.json");
}

TEST(BrokerSettings, ReadsPortTlsAndLoginWithFilesBesideIt) {
    TempDir home;
    write_file(home / "ca.crt", "ca");
    write_file(home / "agent.crt", "cert");
    write_file(home / "agent.key", "key");
    // The CA and certificate files are given by bare name and must be resolved against the folder
    // of broker.json, while the key file has an absolute path that must stay unchanged.
    write_file(home / "broker.json", R"({"port": 8883, "username": "agent-7", "password": "p w",
        "tls": {"caFile": "ca.crt", "certFile": "agent.crt", "keyFile": ")" + (home / "agent.key").string() +
                                          R"(", "verifyHostname": false}})");
    ::chmod((home / "broker.json").c_str(), 0600);

    const auto settings = config::read_broker_settings(home / "broker.json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->port, 8883);
    ASSERT_TRUE(settings->tls);
    EXPECT_EQ(settings->tls->ca_file, (home / "ca.crt").string());
    EXPECT_EQ(settings->tls->cert_file, (home / "agent.crt").string());
    EXPECT_EQ(settings->tls->key_file, (home / "agent.key").string());
    EXPECT_FALSE(settings->tls->verify_hostname);
    ASSERT_TRUE(settings->login);
    EXPECT_EQ(settings->login->username, "agent-7");
    EXPECT_EQ(settings->login->password, "p w");

    // TLS with the system's CA store and the host name checked; a user name alone.
    write_file(home / "broker.json", R"({"tls": {}, "username": "u"})");
    // An empty "tls" object is enough to turn TLS on, and the port stays 1883 unless the file
    // names another.
    const auto system_store = config::read_broker_settings(home / "broker.json");
    EXPECT_EQ(system_store->port, 1883);
    EXPECT_FALSE(system_store->tls->ca_file);
    EXPECT_TRUE(system_store->tls->verify_hostname);
    EXPECT_FALSE(system_store->login->password);
}

TEST(BrokerSettings, RefusesWhatCannotBeUsedAndSaysWhy) {
    struct Case {
        std::string text;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"{port", "invalid JSON in"},
        {"[]", "must hold one JSON object"},
        {R"({"prot": 8883})", "unknown member \"prot\""},
        {R"({"tls": {"cafile": "x"}})", "unknown member \"tls.cafile\""},
        {R"({"port": 0})", "\"port\" must be a whole number from 1 to 65535"},
        {R"({"port": "8883"})", "\"port\" must be a whole number"},
        {R"({"port": 65536})", "\"port\" must be a whole number"},
        {R"({"tls": true})", "\"tls\" must be an object"},
        {R"({"tls": {"certFile": "ca.crt"}})", "\"tls.certFile\" and \"tls.keyFile\" go together"},
        {R"({"tls": {"caFile": "missing.crt"}})", "missing.crt cannot be read: No such file or directory"},
        {R"({"tls": {"verifyHostname": "no"}})", "\"tls.verifyHostname\" must be true or false"},
        {R"({"password": "p"})", "\"password\" needs a \"username\""},
        {R"({"username": ""})", "\"username\" must be a non-empty text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir home;
        // This file exists in every case, so the certFile case fails for its missing partner and
        // not for an unreadable file.
        write_file(home / "ca.crt", "ca");
        write_file(home / "broker.json", c.text);
        ::chmod((home / "broker.json").c_str(), 0600);
        const std::string error = error_of(home / "broker.json");
        EXPECT_THAT(error, HasSubstr(c.says));
        // Whatever the reason, the message must name the file to be corrected.
        EXPECT_THAT(error, HasSubstr((home / "broker.json").string()));
    }
}

// As ssh does with keys: a password that others may read is refused, and never shown.
TEST(BrokerSettings, APasswordInAFileOthersMayReadIsRefused) {
    TempDir home;
    const fs::path path = home / "broker.json";
    write_file(path, R"({"username": "u", "password": "hunter2"})");
    // One read bit is enough for a refusal: 0640 opens the file to the group alone, 0604 to others
    // alone.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        ::chmod(path.c_str(), mode);
        const std::string error = error_of(path);
        EXPECT_THAT(error, HasSubstr("chmod 600 " + path.string()));
        EXPECT_THAT(error, testing::Not(HasSubstr("hunter2")));
    }
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(error_of(path), "");
    // Without a password the mode does not matter.
    write_file(path, R"({"username": "u"})");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(error_of(path), "");
    // A parse error never quotes the file's text.
    write_file(path, "{\"username\": \"u\", \"password\": \"hunter2\n\"}");
    // The raw line break inside the password makes the JSON invalid just behind the secret, where
    // a parser that quotes the nearby text would reveal it.
    EXPECT_THAT(error_of(path), testing::Not(HasSubstr("hunter2")));
}

}  // namespace
