// `--status` over several folders, as on Windows with the service's folder beside the user's.
#include "agentd/status_command.h"

#include "agentV2/supervisor/key_lock.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using testing::HasSubstr;
using testing::Not;

struct Shown {
    int status;
    std::string text;
};

Shown show(const std::vector<status_command::Place>& places) {
    std::FILE* out = std::tmpfile();
    const int status = status_command::show(places, out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, got);
    std::fclose(out);
    return {status, text};
}

class StatusPlaces : public testing::Test {
protected:
    // A running, connected agent of `key` in `folder`: its status file, and its lock held here.
    void connected_agent(const std::filesystem::path& folder, const std::string& key, const std::string& program) {
        std::filesystem::create_directories(folder);
        write_file(KeyLock::status_path(folder, key),
                   R"({"program": ")" + program + R"(", "pid": 4242, "key": ")" + key +
                       R"(", "broker": "b:1883", "state": "connected", "since": 0, "everConnected": true, )"
                       R"("cause": "", "lastReport": null, "instruments": [], "logFile": ""})");
        locks.push_back(std::make_unique<KeyLock>(folder, key));
    }

    TempDir temp;
    const std::filesystem::path user = temp / "user/.agent";
    const std::filesystem::path service = temp / "service/.agent";
    std::vector<std::unique_ptr<KeyLock>> locks;
};

TEST_F(StatusPlaces, ListsTheAgentsOfEveryFolderTogether) {
    connected_agent(user, "lab-7", "orvanta-agent");
    connected_agent(service, "lab-3", "orvanta-agentd service");
    const Shown shown = show({{user, "of this user", ""}, {service, "of the service", "not readable"}});
    EXPECT_EQ(shown.status, status_command::all_connected) << shown.text;
    EXPECT_THAT(shown.text, HasSubstr("'lab-3': connected since"));
    EXPECT_THAT(shown.text, HasSubstr("program      orvanta-agentd service, process 4242"));
    EXPECT_THAT(shown.text, HasSubstr("'lab-7': connected since"));
    EXPECT_LT(shown.text.find("'lab-3'"), shown.text.find("'lab-7'"));  // by key, whichever folder
    EXPECT_THAT(shown.text, HasSubstr("2 of 2 agents connected."));
}

// A folder that cannot be read hides an agent that may not be connected: said and counted when
// its place says so (the service runs), passed over otherwise, like a folder not yet made.
TEST_F(StatusPlaces, AnUnreadableFolderCountsOnlyWhenItsAgentIsKnownToRun) {
    connected_agent(user, "lab-7", "orvanta-agent");
    std::filesystem::create_directories(service.parent_path());
    write_file(service, "");  // a file where the folder would be: there, but it cannot be listed
    const Shown runs = show({{user, "of this user", ""}, {service, "of the service", "The service runs"}});
    EXPECT_EQ(runs.status, status_command::some_not_connected) << runs.text;
    EXPECT_THAT(runs.text, HasSubstr("The service runs (" + service.string() + " cannot be read)"));
    EXPECT_THAT(runs.text, HasSubstr("1 of 2 agents connected."));

    const Shown stopped = show({{user, "of this user", ""}, {service, "of the service", ""}});
    EXPECT_EQ(stopped.status, status_command::all_connected) << stopped.text;
    EXPECT_THAT(stopped.text, Not(HasSubstr("cannot be read")));
    EXPECT_THAT(stopped.text, HasSubstr("1 of 1 agents connected."));

    const Shown missing = show({{user, "of this user", ""}, {temp / "nowhere", "of the service", "The service runs"}});
    EXPECT_EQ(missing.status, status_command::all_connected) << missing.text;
}

TEST_F(StatusPlaces, NoAgentAnywhereNamesEveryFolder) {
    std::filesystem::create_directories(user);
    const Shown shown = show({{user, "of this user", ""}, {service, "of the service orvanta-agentd", "runs"}});
    EXPECT_EQ(shown.status, status_command::none_running) << shown.text;
    EXPECT_THAT(shown.text, HasSubstr("No agent of this user or of the service orvanta-agentd runs on this machine "
                                      "(status files in " + user.string() + " and " + service.string() + ")."));
}

}  // namespace
