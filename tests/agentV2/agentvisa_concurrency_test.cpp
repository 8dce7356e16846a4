// The registry's three threads at once: commands (network thread), collections (report thread)
// and device-list reads (user-interface thread). Run under ThreadSanitizer by the test command.

#include "agentV2/agentvisa.h"
#include "support/fake_instruments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake::Instrument;

Instrument instrument(std::string name, std::string serial_number) {
    return Instrument{.resource_name = std::move(name), .identity = "ACME,PS-1," + serial_number + ",FW1.0\n"};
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

}  // namespace
