// The registry through the system backend, over a VISA library that is slow to open: its probes
// open at once, commands go on meanwhile, and nothing is asked of the library at once that a
// vendor library would not take. Run under ThreadSanitizer by the test command.

#include "agentV2/agentvisa.h"
#include "visa/fakevisa/fake_bench.h"
#include "visa/system_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// One instrument for commands, five that answer and three silent ports, every open 0.3 s.
std::string slow_bench() {
    std::string config = R"({"find_ms": 20, "instruments": [
      {"resource": "GPIB0::1::INSTR", "open_ms": 300, "idn": "ACME,DMM,C1,1\n", "replies": {"MEAS?": "1.5\n"}})";
    for (int i = 2; i <= 6; ++i)
        config += R"(, {"resource": "GPIB0::)" + std::to_string(i) + R"(::INSTR", "open_ms": 300, "idn": "ACME,PS,P)" +
                  std::to_string(i) + R"(,1\n"})";
    for (int i = 1; i <= 3; ++i)
        config += R"(, {"resource": "ASRL)" + std::to_string(i) + R"(::INSTR", "open_ms": 300})";
    return config + "]}";
}

TEST(AgentVisaSystemLibrary, SlowOpensRunAtOnceBesideCommandsAndNothingSharedOverlaps) {
    FakeVisaBench bench(slow_bench());
    AgentVisa registry([] { return visa::open_system_resource_manager(FakeVisaBench::library()); });
    ASSERT_EQ(registry.execute_query_command("C1", "MEAS?"), "1.5\n");  // cached from here on

    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    std::atomic<int> wrong = 0;
    std::thread commands([&] {
        for (int i = 0; !stop; ++i) {
            if (registry.execute_query_command("C1", "MEAS?") == "1.5\n")
                ++answered;
            else
                ++wrong;
            // One that nothing answers: a search, and background tries of the silent ports.
            if (i % 20 == 0 && registry.execute_query_command("NOSUCH", "MEAS?")) ++wrong;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::vector<std::string> expected{"C1", "P2", "P3", "P4", "P5", "P6"};
    std::vector<std::string> collected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (collected != expected && std::chrono::steady_clock::now() < deadline)
        collected = registry.collect_resources();
    stop = true;
    commands.join();

    EXPECT_THAT(collected, ElementsAreArray(expected));
    EXPECT_GT(answered, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(bench.most_opens_at_once(), 1);
    EXPECT_THAT(bench.calls("overlap:"), ElementsAre());
}

}  // namespace
