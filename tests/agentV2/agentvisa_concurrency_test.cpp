// The registry's three threads at once: commands (network thread), collections (report thread)
// and device-list reads (user-interface thread). Run under ThreadSanitizer by the test command.

#include "agentV2/agentvisa.h"
#include "agentV2/log.h"
#include "support/fake_instruments.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake::Instrument;
using testing::ElementsAre;

Instrument instrument(std::string name, std::string serial_number) {
    return Instrument{.resource_name = std::move(name), .identity = "ACME,PS-1," + serial_number + ",FW1.0\n"};
}

// Holds a silent port's replies back until the test opens it, or 10 s passed: whatever returned
// while it was shut did not wait on that port.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened; })) timed_out = true;
    }
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    bool waited_out() {
        std::lock_guard lock(mutex);
        return timed_out;
    }

private:
    std::mutex mutex;  // guards the two flags
    std::condition_variable changed;
    bool opened = false;
    bool timed_out = false;
};

// Polls `condition` for up to 10 s.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The lines that name `text`, by their places in `lines`.
std::vector<std::size_t> places_of(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) places.push_back(i);
    return places;
}

TEST(AgentVisaConcurrency, CommandsCollectionsAndDeviceListReadsRunTogether) {
    // D changes its serial number before every collection, so the device list keeps changing.
    fake::FakeInstruments lab({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2"),
                               instrument("GPIB0::5::INSTR", "C3"), instrument("ASRL9::INSTR", "D0")});
    const std::set<std::string> known{"A1", "B2", "C3"};
    constexpr int rounds = 100;
    {
        AgentVisa visa(lab.factory());
        std::latch ready(3);
        std::atomic<bool> commands_done{false};  // the other two threads run as long as the commands
        int failed_commands = 0;
        std::vector<std::string> unexpected_serials;
        int lists_with_duplicates = 0;

        std::thread network([&] {
            ready.arrive_and_wait();
            const char* serials[] = {"A1", "B2", "C3", "Q9"};
            for (int i = 0; i < rounds; ++i) {
                const std::string serial = serials[i % 4];
                const bool expected = serial != "Q9";
                if (visa.execute_write_command(serial, "OUT 1") != expected) ++failed_commands;
                if (visa.execute_query_command(serial, "MEAS?").has_value() != expected) ++failed_commands;
                if (i % 10 == 4) visa.clear_connected_resources();
                if (i % 10 == 9) visa.close_connected_resources();
            }
            commands_done = true;
        });
        std::thread report([&] {
            ready.arrive_and_wait();
            for (int i = 1; !commands_done; ++i) {
                lab.update("ASRL9::INSTR",
                           [&](Instrument& d) { d.identity = "ACME,PS-1,D" + std::to_string(i) + ",FW1.0\n"; });
                for (const std::string& serial : visa.collect_resources())
                    if (!known.contains(serial) && !serial.starts_with("D")) unexpected_serials.push_back(serial);
            }
        });
        std::thread panel([&] {
            ready.arrive_and_wait();
            while (!commands_done) {
                const std::vector<ResourceInfo> list = visa.find_connected_resources_list();
                for (auto it = list.begin(); it != list.end(); ++it)
                    if (std::find(it + 1, list.end(), *it) != list.end()) ++lists_with_duplicates;
            }
        });
        network.join();
        report.join();
        panel.join();

        EXPECT_EQ(failed_commands, 0);
        EXPECT_THAT(unexpected_serials, testing::IsEmpty());
        EXPECT_EQ(lists_with_duplicates, 0);
        EXPECT_THAT(visa.collect_resources(), testing::ElementsAre("A1", "B2", "C3", testing::StartsWith("D")));
    }
    EXPECT_EQ(lab.live_sessions(), 0u);
}

TEST(AgentVisaConcurrency, ACollectionNeverTalksToAnInstrumentInTheMiddleOfACommand) {
    // Slow replies widen the window in which two sessions on one line would read each other's.
    Instrument shared{.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1,A1,FW1.0\n",
                      .replies = {{"MEAS?", "1.5\n"}}, .reply_delay = std::chrono::microseconds(300)};
    Instrument other = instrument("USB0::INSTR", "B2");
    other.reply_delay = std::chrono::microseconds(300);
    fake::FakeInstruments lab({shared, other});
    AgentVisa visa(lab.factory());
    std::atomic<bool> commands_done{false};
    int wrong_replies = 0;
    std::atomic<int> collections{0};

    std::thread report([&] {
        for (; !commands_done; ++collections) visa.collect_resources();
    });
    for (int i = 0; i < 200; ++i) {
        // Every few commands the caches go, so searches (opening and identifying) race too.
        if (i % 5 == 0) visa.clear_connected_resources();
        if (visa.execute_query_command("A1", "MEAS?") != "1.5\n") ++wrong_replies;
    }
    commands_done = true;
    report.join();

    EXPECT_EQ(wrong_replies, 0);
    EXPECT_EQ(lab.overlapping_exchanges(), 0u);
    EXPECT_GT(collections, 1);
}

TEST(AgentVisaConcurrency, NeitherACommandNorTheReportWaitsOnAnotherResourcesProbe) {
    Gate gate;
    Instrument port = instrument("ASRL1::INSTR", "S1");
    port.answering_baud_rates = {};  // nothing attached
    port.before_reply = [&](const std::string&) { gate.pass(); };
    fake::FakeInstruments lab({port, instrument("USB0::INSTR", "B2")});
    LogCapture log(agent_log::channels().agentvisa);
    {
        AgentVisa visa(lab.factory());
        // The port's probe is held at its first reply: the report goes on without it...
        EXPECT_THAT(visa.collect_resources(), ElementsAre("B2"));
        // ...and so do commands: for the instrument listed after it, and for one nowhere.
        EXPECT_EQ(visa.execute_query_command("B2", "MEAS?"), "0\n");
        visa.clear_connected_resources();
        EXPECT_EQ(visa.execute_query_command("S1", "MEAS?"), std::nullopt);
        // The next collection takes over the probe under way instead of starting another.
        EXPECT_THAT(visa.collect_resources(), ElementsAre("B2"));
        // The port once; B2 by the collection and by each command's search.
        EXPECT_EQ(lab.count(fake::Call::Kind::open), 4u);
        EXPECT_FALSE(gate.waited_out());

        gate.open();
        // The probe's records come when it ends, all together.
        const std::string failed = "open_resource_quiet - Error occurred. open resource failed. ASRL1::INSTR";
        ASSERT_TRUE(eventually([&] { return !places_of(log.lines(), failed).empty(); }));
        const std::vector<std::string> lines = log.lines();
        const std::size_t first = places_of(lines, "Can not open resource: ASRL1::INSTR").front();
        // Three attempts, two retries and the failure, with nothing between them.
        EXPECT_EQ(places_of(lines, failed).front(), first + 5);
    }
    EXPECT_EQ(lab.live_sessions(), 0u);
}

TEST(AgentVisaConcurrency, ACollectionWritesEachResourcesRecordsInTheListingsOrder) {
    // The first instrument answers slowly, so the second one's probe ends first.
    Instrument slow = instrument("ASRL1::INSTR", "A1");
    slow.reply_delay = std::chrono::milliseconds(30);
    fake::FakeInstruments lab({slow, instrument("USB0::INSTR", "B2"), instrument("GPIB0::5::INSTR", "C3")});
    LogCapture log(agent_log::channels().agentvisa);
    AgentVisa visa(lab.factory());
    visa.collect_resources();  // from now on all three are known to answer, so it waits for each
    log.clear();

    EXPECT_THAT(visa.collect_resources(), ElementsAre("A1", "B2", "C3"));
    EXPECT_THAT(log.lines(), ElementsAre(testing::HasSubstr("Found Resources"),
                                         testing::EndsWith("Open resource succeed: ASRL1::INSTR."),
                                         testing::EndsWith("Open resource succeed: USB0::INSTR."),
                                         testing::EndsWith("Open resource succeed: GPIB0::5::INSTR."),
                                         testing::HasSubstr("connected_resources_list")));
    const std::vector<ResourceInfo> expected{{"ACME", "PS-1", "A1"}, {"ACME", "PS-1", "B2"}, {"ACME", "PS-1", "C3"}};
    EXPECT_EQ(visa.connected_resources_list_quiet(), expected);
}

}  // namespace
