// Every transport against its simulated peer: the same instrument, the same expectations,
// except where the transport's end of message differs.

#include "instrument.h"
#include "sim/hislip_server.h"
#include "sim/line_server.h"
#include "sim/pty_instrument.h"
#include "sim/vxi11_server.h"
#include "support/temp_dir.h"
#include "visa/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

using visa::Error;
namespace status = visa::status;

struct Peer {
    const char* name;
    // Starts the server for `instrument`; returns it (kept alive) and the resource name.
    std::function<std::pair<std::shared_ptr<void>, std::string>(ScriptedInstrument&)> start;
    bool ends_at_lf;  // a line-based transport: a reply without LF never ends
    bool survives_overrun;  // the session still works after a reply over the size limit
};

void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

template <class Server>
Peer peer(const char* name, bool ends_at_lf, bool survives_overrun) {
    return {name,
            [](ScriptedInstrument& instrument) {
                auto server = std::make_shared<Server>(instrument.behaviour());
                return std::pair<std::shared_ptr<void>, std::string>(server, server->resource_name());
            },
            ends_at_lf, survives_overrun};
}

const Peer peers[] = {
    peer<sim::PtyInstrument>("serial", true, true),
    peer<sim::SocketServer>("socket", true, true),
    peer<sim::Vxi11Server>("vxi11", false, true),
    // A message over the limit cannot be skipped in step: the session closes.
    peer<sim::HislipServer>("hislip", false, false),
};

class TransportTest : public testing::TestWithParam<Peer> {
protected:
    TransportTest() {
        visa::builtin::Options options;
        options.sysfs_root = sysfs.path();
        options.timeout = test_timeout;
        options.resources_file.clear();
        rm = visa::builtin::open_resource_manager(options);
        // A megabyte through a pseudo-terminal may take longer than a short timeout on a busy
        // machine; where size, not time, is under test, the timeout must not decide.
        options.timeout = std::chrono::seconds(30);
        patient_rm = visa::builtin::open_resource_manager(options);
        std::tie(server, resource_name) = GetParam().start(instrument);
    }

    std::shared_ptr<visa::Session> open() { return rm->open(resource_name, std::nullopt); }
    // Opened and identified, as the registry does: a line session learns its probe's reply so.
    std::shared_ptr<visa::Session> open_identified(visa::ResourceManager* manager = nullptr) {
        auto session = (manager ? manager : rm.get())->open(resource_name, std::nullopt);
        EXPECT_EQ(session->query("*IDN?"), identity);
        return session;
    }

    // Queries `command` until it is answered, for at most a minute. A query may fail while a late
    // reply is still to come; an answer must be the command's own.
    static void expect_answered_in_turn(visa::Session& session, const std::string& command,
                                        const std::string& own_reply) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            try {
                EXPECT_EQ(session.query(command), own_reply) << command;
                return;
            } catch (const Error& error) {
                EXPECT_EQ(error.code(), status::VI_ERROR_TMO) << error.what();
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error.what();
            }
        }
    }

    static testing::Matcher<const Error&> status_is(visa::Status code) {
        return testing::Property(&Error::code, code);
    }

    ScriptedInstrument instrument;
    TempDir sysfs;  // empty: nothing is discovered
    std::unique_ptr<visa::ResourceManager> rm;
    std::unique_ptr<visa::ResourceManager> patient_rm;
    std::shared_ptr<void> server;
    std::string resource_name;
};

TEST_P(TransportTest, QueriesKeepTheTerminatorAndSessionsOpenOneAfterAnother) {
    for (int round = 0; round < 3; ++round) {
        auto session = open();
        EXPECT_EQ(session->query("*IDN?"), identity);
        session->write("VOLT 5");
        EXPECT_EQ(session->query("*IDN?"), identity);
    }
}

TEST_P(TransportTest, AReplyInPiecesIsReadWhole) {
    EXPECT_EQ(open()->query("PIECES?"), long_reply);
}

TEST_P(TransportTest, ALongCommandArrivesWhole) {
    const std::string command = "LEN " + std::string(200000, 'a');
    EXPECT_EQ(open()->query(command), std::to_string(command.size()) + "\n");
}

TEST_P(TransportTest, ASilentInstrumentCostsTheTimeout) {
    auto session = open_identified();
    EXPECT_THAT([&] { session->query("QUIET?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_TMO)));
    EXPECT_EQ(session->query("*IDN?"), identity);
}

TEST_P(TransportTest, AReplyWithoutTerminatorEndsOnlyWhereTheTransportMarksAnEnd) {
    auto session = open();
    if (GetParam().ends_at_lf)
        EXPECT_THAT([&] { session->query("NOEND?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_TMO)));
    else
        EXPECT_EQ(session->query("NOEND?"), "no terminator");
}

TEST_P(TransportTest, ALateReplyDoesNotAnswerTheNextQuery) {
    auto session = open_identified();
    EXPECT_THAT([&] { session->query("SLOW?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_TMO)));
    // The instrument handles PING only after it sent the late reply.
    session->write("PING");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (instrument.pings == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(instrument.pings, 1);
    EXPECT_EQ(session->query("*IDN?"), identity);
}

TEST_P(TransportTest, AnInstrumentThatHangsUpFailsTheQuery) {
    auto session = open();
    EXPECT_THAT([&] { session->query("DROP"); }, testing::Throws<Error>(status_is(status::VI_ERROR_CONN_LOST)));
    EXPECT_THROW(session->query("*IDN?"), Error);
}

TEST_P(TransportTest, AnOversizeReplyFailsAndLeavesNothingForTheNextQuery) {
    // With and without an end, the part past the limit keeps coming after the read gave up.
    for (const char* oversize : {"BIG?", "JUNK?"}) {
        SCOPED_TRACE(oversize);
        auto session = open_identified(patient_rm.get());
        EXPECT_EQ(session->query("FAST?"), "fast\n");
        EXPECT_THAT([&] { session->query(oversize); }, testing::Throws<Error>(status_is(status::VI_ERROR_IO)));
        if (GetParam().survives_overrun) {
            // The rest may take longer than a timeout to arrive on a busy machine.
            expect_answered_in_turn(*session, "FAST?", "fast\n");
            EXPECT_EQ(session->query("*IDN?"), identity);
        }
    }
}

TEST_P(TransportTest, AReplyThatComesAfterItsQueryGaveUpAnswersNothing) {
    for (const char* late : {"LATE?", "LATEPIECES?", "VERYLATE?", "LATEST?"}) {
        SCOPED_TRACE(late);
        auto session = open_identified();
        EXPECT_EQ(session->query("FAST?"), "fast\n");
        EXPECT_THAT([&] { session->query(late); }, testing::Throws<Error>(status_is(status::VI_ERROR_TMO)));
        expect_answered_in_turn(*session, "FAST?", "fast\n");
        EXPECT_EQ(session->query("FAST?"), "fast\n");
        EXPECT_EQ(session->query("*IDN?"), identity);
    }
}

TEST_P(TransportTest, ALateIdentityReplyIsNotTakenForTheProbes) {
    auto session = open_identified();
    instrument.next_identity_late = true;
    EXPECT_THAT([&] { session->query("*IDN?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_TMO)));
    expect_answered_in_turn(*session, "FAST?", "fast\n");
    EXPECT_EQ(session->query("*IDN?"), identity);
}

TEST_P(TransportTest, AWriteThatAsksSomethingDoesNotAnswerTheNextQuery) {
    auto session = open_identified();
    session->write("LATE?");
    expect_answered_in_turn(*session, "FAST?", "fast\n");
}

TEST_P(TransportTest, ALineOutOfStepWithoutAKnownIdentityFailsItsQueries) {
    if (!GetParam().ends_at_lf) GTEST_SKIP() << "replies are told apart by the transport";
    auto session = open();
    EXPECT_THAT([&] { session->query("LATE?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_TMO)));
    EXPECT_FALSE(session->in_step());
    EXPECT_THAT([&] { session->query("FAST?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_IO)));
}

TEST_P(TransportTest, AClosedSessionRefusesIoAndClosesOnce) {
    auto session = open();
    session->close();
    EXPECT_THAT([&] { session->query("*IDN?"); }, testing::Throws<Error>(status_is(status::VI_ERROR_INV_OBJECT)));
    session->close();
}

INSTANTIATE_TEST_SUITE_P(Peers, TransportTest, testing::ValuesIn(peers),
                         [](const testing::TestParamInfo<Peer>& info) { return info.param.name; });

}  // namespace
