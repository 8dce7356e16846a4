// The rules for agent keys, the one-agent-per-key lock, the reconnect delays, the link probe's
// timing and the words for why a connection ended.
#include "agentV2/link/agent_key.h"
#include "agentV2/supervisor/backoff.h"
#include "agentV2/supervisor/key_lock.h"
#include "agentV2/link/end.h"
#include "agentV2/link/probe.h"
#include "support/temp_dir.h"

#include <mosquitto.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// One row of the key table. An empty problem means the key is accepted; the two flags are warnings
// judged separately, so a refused key can carry them too, as three spaces do: empty and with outer
// white space.
struct KeyCase {
    std::string key;
    std::optional<agent_key::Problem> problem;
    bool outer_white_space = false;
    bool may_alias = false;
};

TEST(AgentKey, RefusesWhatTheBrokerCannotServeAndWarnsOfWhatItMayMistake) {
    using P = agent_key::Problem;
    // The rows pin the edges of each rule. A slash or a dot sets may_alias, and the reserved name
    // is refused alone or followed by either one, but not in the middle of a key. The key with a
    // NUL needs its explicit length 3: built from the bare literal it would stop at "a", an
    // acceptable key. The two rows around max_bytes fix the limit as inclusive.
    const std::vector<KeyCase> cases = {
        {"k", std::nullopt},
        {"lab-7 bench 2", std::nullopt},
        {"实验室一", std::nullopt},
        {" lab1", std::nullopt, true},
        {"lab1 ", std::nullopt, true},
        {"lab1\u3000", std::nullopt, true},  // ideographic space
        {"lab/7", std::nullopt, false, true},
        {"lab.7", std::nullopt, false, true},
        {" lab.7", std::nullopt, true, true},
        {"", P::empty},
        {"   ", P::empty, true},
        {"\u3000", P::empty, true},
        {"lab/+", P::wildcard, false, true},
        {"#", P::wildcard},
        {"+", P::wildcard},
        {"*", P::wildcard},
        {"team+1", P::wildcard},
        {"a#b", P::wildcard},
        {"lab*", P::wildcard},
        {"orvanta-link-probe/lab-7", P::reserved, false, true},
        {"orvanta-link-probe.lab-7", P::reserved, false, true},
        {"orvanta-link-probe", P::reserved},
        {"my-orvanta-link-probe", std::nullopt},
        {std::string("a\0b", 3), P::nul},
        {std::string(agent_key::max_bytes, 'k'), std::nullopt},
        {std::string(agent_key::max_bytes + 1, 'k'), P::too_long},
        {"lab\t1", P::invalid_character},
        {"lab\x7f", P::invalid_character},
        {"bad\xff", P::invalid_character},
    };
    for (const auto& c : cases) {
        // The trace uses the shown form because some rows hold control bytes or tens of thousands
        // of characters.
        SCOPED_TRACE(agent_key::shown(c.key));
        const auto refusal = agent_key::refusal(c.key);
        // This has to be an ASSERT: the block below dereferences c.problem whenever there is a
        // refusal, which is only valid if the row expects one. A mismatch therefore ends the whole
        // table, not just this row.
        ASSERT_EQ(refusal.has_value(), c.problem.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->problem, *c.problem);
            EXPECT_FALSE(refusal->reason.empty());
        }
        EXPECT_EQ(agent_key::has_outer_white_space(c.key), c.outer_white_space);
        EXPECT_EQ(agent_key::may_alias(c.key), c.may_alias);
    }
    // The probe topic of the longest key is still an MQTT string.
    EXPECT_EQ(link_probe::topic(std::string(agent_key::max_bytes, 'k')).size(), 65535u);
}

// The shown form is quoted, so outer spaces are visible, and control characters become escapes
// while valid UTF-8 stays as it is. A long key is cut to 64 characters plus its full byte count,
// which keeps messages short and still tells how far over the limit it was.
TEST(AgentKey, IsShownExactlyButNeverAtFullLength) {
    EXPECT_EQ(agent_key::shown(" lab1"), "' lab1'");
    EXPECT_EQ(agent_key::shown("a\tb\n\x01"), "'a\\tb\\n\\x01'");
    EXPECT_EQ(agent_key::shown("实验室"), "'实验室'");
    EXPECT_EQ(agent_key::shown(std::string(70'000, 'k')), "'" + std::string(64, 'k') + "' (cut; 70000 bytes in all)");
    EXPECT_THAT(agent_key::refusal(std::string(70'000, 'k'))->reason, HasSubstr("70000 bytes"));
}

// Both locks belong to this process, so the refusal must also work within one process; POSIX fcntl
// record locks, which a process holds as a whole, would let the second through. It is also why the
// reported holder is our own process id.
TEST(KeyLock, OneHolderPerKeyUntilItLetsGo) {
    TempDir folder;
    std::optional<KeyLock> first(std::in_place, folder.path(), "lab-7");
    try {
        KeyLock second(folder.path(), "lab-7");
        FAIL() << "a second lock of the same key was granted";
    } catch (const KeyInUse& refused) {
        EXPECT_EQ(refused.holder, ::getpid());
        EXPECT_THAT(refused.what(), HasSubstr("'lab-7' is already served by another agent"));
        EXPECT_THAT(refused.what(), HasSubstr("(process " + std::to_string(::getpid()) + ")"));
    }
    KeyLock other_key(folder.path(), "lab-8");
    // Destroying the lock is what releases it; the optional exists so that this can happen before
    // the end of the test.
    first.reset();
    EXPECT_NO_THROW(KeyLock again(folder.path(), "lab-7"));
}

TEST(KeyLock, AFolderThatCannotHoldItIsAnError) {
    TempDir folder;
    // A regular file stands where the folder should be, so nothing can be created beneath it,
    // whatever rights the test runs with.
    write_file(folder / "file", "");
    EXPECT_THROW(KeyLock(folder / "file", "lab-7"), std::runtime_error);
}

// Delays in milliseconds for a sequence of ends (refused, start over), with the random part fixed.
std::vector<long long> delays(double random, const std::vector<std::pair<bool, bool>>& ends) {
    // A constant in place of the random source makes each delay exact. One Backoff serves the
    // whole sequence, since every delay depends on the ends before it.
    Backoff backoff({}, [random] { return random; });
    std::vector<long long> out;
    for (const auto& [refused, start_over] : ends) out.push_back(backoff.next(refused, start_over).count());
    return out;
}

// The base delays are 1, 2, 4, 8 and 16 s, then 30 s because 32 s is over the cap. The first is
// scaled by 0.5 to 2, later ones by 0.75 to 1, which is why the first two are both 2000 ms at the
// top of the range.
TEST(Backoff, DoublesToThirtySecondsStartsOverWhenToldAndWaitsLongestAfterARefusal) {
    const std::pair<bool, bool> failed{false, false};
    const std::pair<bool, bool> proven{false, true};
    // The random part at its top: the first delay at twice its length, the others at theirs.
    EXPECT_EQ(delays(1.0, {failed, failed, failed, failed, failed, failed, failed}),
              (std::vector<long long>{2000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // At its bottom: the first at half, the others shortened by a quarter.
    EXPECT_EQ(delays(0.0, {failed, failed, failed, failed, failed, failed, failed}),
              (std::vector<long long>{500, 1500, 3000, 6000, 12000, 22500, 22500}));
    // A proven connection restarts the sequence: the fourth delay is a first delay again, and the
    // fifth continues from there with the 2 s base.
    EXPECT_EQ(delays(1.0, {failed, failed, failed, proven, failed}), (std::vector<long long>{2000, 2000, 4000, 2000, 2000}));
    // A refusal jumps to the cap and a plain failure after it stays there; when an end is both
    // refused and marked to start over, the refusal wins.
    EXPECT_EQ(delays(1.0, {{true, false}, failed, {true, true}}), (std::vector<long long>{30000, 30000, 30000}));
    // Halfway through the random range the factor is 0.875, and 30000 * 0.875 = 26250.
    EXPECT_EQ(delays(0.5, {{true, false}}), (std::vector<long long>{26250}));
}

// One probe at a time, one per interval; late only after an interval of listening; only the
// probe on its way counts as back.
TEST(LinkProbe, OneAtATimeAndLateOnlyAfterAnIntervalOfListening) {
    // Time is passed in rather than read from the clock, so the test steps through minutes without
    // sleeping.
    const LinkProbe::Clock::time_point t0{};
    LinkProbe probe(30s);
    probe.await_subscriptions(t0);
    EXPECT_FALSE(probe.due(t0));  // nothing before the probe topic is subscribed
    EXPECT_FALSE(probe.overdue(t0 + 29s));
    // Busy time is added to the deadline, as nothing could be received meanwhile: 30 s + 10 s
    // makes the wait overdue at exactly 40 s.
    probe.busy(10s);  // a command held the network thread
    EXPECT_FALSE(probe.overdue(t0 + 39s));
    EXPECT_TRUE(probe.overdue(t0 + 40s));
    EXPECT_TRUE(probe.unsubscribed());

    probe.start(t0 + 1s);
    EXPECT_FALSE(probe.unsubscribed());
    const auto first = probe.due(t0 + 1s);
    ASSERT_TRUE(first);
    EXPECT_FALSE(probe.due(t0 + 40s));  // the first is still on its way
    EXPECT_FALSE(probe.returned("a stranger's message"));
    EXPECT_FALSE(probe.ever_returned());
    EXPECT_TRUE(probe.returned(*first));
    EXPECT_TRUE(probe.ever_returned());
    EXPECT_FALSE(probe.returned(*first));  // once only
    EXPECT_FALSE(probe.due(t0 + 30s));     // one per interval
    // The interval runs from the sending of the first probe at 1 s, not from its return, so the
    // next is due at 31 s.
    const auto second = probe.due(t0 + 31s);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // Sent at 31 s, plus the 30 s interval, plus 5 s busy: overdue at 66 s.
    probe.busy(5s);
    EXPECT_FALSE(probe.overdue(t0 + 65s));
    EXPECT_TRUE(probe.overdue(t0 + 66s));
    // Another session's probes carry another token.
    LinkProbe other(30s);
    other.start(t0);
    EXPECT_NE(other.due(t0)->substr(0, 16), first->substr(0, 16));
}

// Uses the default random source. Whole sequences are compared, so a single delay that happens to
// match does not fail the test.
TEST(Backoff, JitterSpreadsAgentsApart) {
    Backoff first_agent, second_agent;
    std::vector<long long> a, b;
    for (int i = 0; i < 5; ++i) {
        a.push_back(first_agent.next(false, false).count());
        b.push_back(second_agent.next(false, false).count());
    }
    EXPECT_NE(a, b);
}

}  // namespace

namespace {

TEST(LinkEnd, NamesEachCauseAsAPersonWould) {
    const std::string broker = "lab-broker:1883";
    struct Case {
        LinkEnd end;
        LinkEnd::Kind kind;
        const char* reason;
    };
    // The last number of unreachable and loop_ended is an errno, used for the text when the code
    // is MOSQ_ERR_ERRNO; the other rows pass 0 and are worded from the mosquitto code. Reasons are
    // compared in full, so a change in the wording of the system or the library shows up here as
    // well.
    const Case cases[] = {
        {link_end::unreachable(broker, MOSQ_ERR_ERRNO, ECONNREFUSED), LinkEnd::Kind::unreachable,
         "cannot connect to the MQTT broker lab-broker:1883: Connection refused"},
        {link_end::unreachable(broker, MOSQ_ERR_EAI, 0), LinkEnd::Kind::unreachable,
         "cannot connect to the MQTT broker lab-broker:1883: Lookup error."},
        {link_end::refused(broker, 5), LinkEnd::Kind::refused,
         "the MQTT broker lab-broker:1883 refused the connection (return code 5: not authorised)"},
        {link_end::loop_ended(broker, MOSQ_ERR_KEEPALIVE, 0), LinkEnd::Kind::keep_alive,
         "no answer from the MQTT broker lab-broker:1883 within the keep-alive time"},
        {link_end::loop_ended(broker, MOSQ_ERR_CONN_LOST, 0), LinkEnd::Kind::closed,
         "the MQTT broker lab-broker:1883 closed the connection"},
        {link_end::loop_ended(broker, MOSQ_ERR_ERRNO, ECONNRESET), LinkEnd::Kind::lost,
         "the connection to the MQTT broker lab-broker:1883 was lost: Connection reset by peer"},
        {link_end::loop_ended(broker, MOSQ_ERR_PROTOCOL, 0), LinkEnd::Kind::lost,
         "the connection to the MQTT broker lab-broker:1883 failed: A network protocol error occurred when communicating with the broker. (code 2)"},
        {link_end::deaf(broker, std::chrono::seconds(30), true), LinkEnd::Kind::deaf,
         "the broker no longer delivers messages to the agent: its link probe did not come back from the MQTT "
         "broker lab-broker:1883 within 30.0 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.end.kind, c.kind) << c.reason;
        EXPECT_EQ(c.end.reason, c.reason);
    }
}

}  // namespace
