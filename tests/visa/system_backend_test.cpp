// The system backend end to end: loaded through the platform's loader, over the test VISA
// library and its simulated instruments.

#include "visa/system_backend.h"
#include "visa/fakevisa/fake_bench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace visa;
using testing::ElementsAre;
using testing::HasSubstr;

// The find test expects matches in the order of this list, so a resource added here that fits the
// agent expression also changes its expected names and its count of viFindNext calls.
const char* const bench_config = R"({
  "instruments": [
    {"resource": "ASRL1::INSTR", "baud": 19200, "idn": "ACME,SER-1,S100,1.0\n"},
    {"resource": "GPIB0::5::INSTR", "idn": "ACME,GP-5,G500,2.1\n",
     "replies": {"MEAS?": "+1.234567E+00,OK\n", "TEMP?": "25°C\n"}},
    {"resource": "VXI0::1::INSTR", "idn": "ACME,VX,V1,1\n"},
    {"resource": "USB0::0x1234::0x0001::U7::INSTR", "idn": "ACME,USB,U7,1\n"},
    {"resource": "TCPIP0::10.0.0.7::5025::SOCKET"},
    {"resource": "PXI0::3::INSTR"},
    {"resource": "GPIB0::9::INSTR", "faults": ["read_timeout", "close_fails"]},
    {"resource": "GPIB0::10::INSTR", "faults": ["open_fails"]},
    {"resource": "GPIB0::11::INSTR", "faults": ["babble"]},
    {"resource": "GPIB0::12::INSTR", "faults": ["read_conn_lost"]},
    {"resource": "GPIB0::13::INSTR", "faults": ["read_no_listeners"]}
  ]
})";

constexpr const char* agent_expression = "[USB|TCPIP|GPIB|ASRL]?*::INSTR";

// The handle a recorded call returned: "viOpen 1 "GPIB0::5::INSTR" 0 0 -> VI_SUCCESS 3" gives "3".
std::string handle_of(const std::string& line) {
    // 14 is the length of "-> VI_SUCCESS ", so start is the first character of the handle. Pass
    // only lines of successful calls that return a handle: without the marker the sum wraps round
    // to a meaningless start.
    const auto start = line.find("-> VI_SUCCESS ") + 14;
    return line.substr(start, line.find(' ', start) - start);
}

// Concatenates the quoted payloads of the recorded calls: what went over the wire.
std::string wire(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) {
        // A line without quotes adds nothing. The payload stays in the escaped form of the log, so
        // a carriage return appears as a backslash and an r.
        const auto first = line.find('"');
        const auto last = line.find('"', first + 1);
        if (first != std::string::npos) all += line.substr(first + 1, last - first - 1);
    }
    return all;
}

// Members are built in this order and destroyed in reverse: the instruments are configured before
// the library is opened, and the fixture lets go of its resource manager before the bench goes.
class SystemBackend : public testing::Test {
protected:
    FakeVisaBench bench{bench_config};
    std::unique_ptr<ResourceManager> rm = open_system_resource_manager(FakeVisaBench::library());
};

TEST_F(SystemBackend, FindsWithTheAgentExpressionAndClosesTheList) {
    // The brackets are a set of letters: PXI matches through its P, VXI and a SOCKET do not.
    EXPECT_THAT(
        rm->find_resources(agent_expression),
        ElementsAre("ASRL1::INSTR", "GPIB0::5::INSTR", "USB0::0x1234::0x0001::U7::INSTR",
                    "PXI0::3::INSTR", "GPIB0::9::INSTR", "GPIB0::10::INSTR", "GPIB0::11::INSTR",
                    "GPIB0::12::INSTR", "GPIB0::13::INSTR"));
    const auto find = bench.calls("viFindRsrc");
    // Of the nine matches viFindRsrc returns the first and viFindNext the other eight, with no
    // further call to detect the end. The one viClose must carry the find list's handle, not the
    // manager's.
    ASSERT_EQ(find.size(), 1u);
    EXPECT_EQ(bench.calls("viFindNext").size(), 8u);
    EXPECT_THAT(bench.calls("viClose"),
                ElementsAre("viClose " + handle_of(find[0]) + " -> VI_SUCCESS"));
}

TEST_F(SystemBackend, FindingNothingIsResourceNotFound) {
    try {
        rm->find_resources("ASRL9*");
        FAIL() << "found something";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_RSRC_NFOUND);
        EXPECT_THAT(error.what(), HasSubstr("resource not present"));
    }
}

TEST_F(SystemBackend, SerialInstrumentAnswersOnlyAtItsBaudRate) {
    auto library_speed = rm->open("ASRL1::INSTR", std::nullopt);
    EXPECT_THROW(library_speed->query("*IDN?"), Error);

    auto right_speed = rm->open("ASRL1::INSTR", 19200);
    EXPECT_EQ(right_speed->query("*IDN?"), "ACME,SER-1,S100,1.0\n");

    // The space keeps viOpenDefaultRM lines out. The single viSetAttribute belongs to the second
    // session, which shows that opening with nullopt leaves the speed alone.
    const auto opens = bench.calls("viOpen ");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_THAT(opens[0], HasSubstr("\"ASRL1::INSTR\" 0 0 -> VI_SUCCESS"));
    EXPECT_THAT(bench.calls("viSetAttribute"),
                ElementsAre("viSetAttribute " + handle_of(opens[1]) +
                            " VI_ATTR_ASRL_BAUD 19200 -> VI_SUCCESS"));
}

// The rate is set after viOpen has succeeded, so a refusal leaves an open session that the caller
// never receives; open has to close it before the error gets out.
TEST_F(SystemBackend, BaudRateOnNonSerialResourceFailsAndClosesTheSession) {
    try {
        rm->open("GPIB0::5::INSTR", 9600);
        FAIL() << "opened with a baud rate";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_NSUP_ATTR);
        EXPECT_THAT(error.what(), HasSubstr("VI_ERROR_NSUP_ATTR"));
    }
    const auto opens = bench.calls("viOpen ");
    ASSERT_EQ(opens.size(), 1u);
    const std::string session = handle_of(opens[0]);
    EXPECT_THAT(bench.calls("viSetAttribute " + session),
                ElementsAre(HasSubstr("-> VI_ERROR_NSUP_ATTR")));
    EXPECT_THAT(bench.calls("viClose " + session + " "), ElementsAre(HasSubstr("-> VI_SUCCESS")));
}

TEST_F(SystemBackend, OpenOfAbsentResourceFails) {
    for (const char* name : {"GPIB0::10::INSTR", "GPIB0::99::INSTR"}) {
        try {
            rm->open(name, std::nullopt);
            ADD_FAILURE() << name << " opened";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), status::VI_ERROR_RSRC_NFOUND) << name;
        }
    }
}

TEST_F(SystemBackend, WriteSendsTextAndCrLfEvenWhenTakenInPieces) {
    bench.configure(R"({"max_write": 3, "instruments": [{"resource": "GPIB0::1::INSTR"}]})");
    auto piecewise = open_system_resource_manager(FakeVisaBench::library());
    auto session = piecewise->open("GPIB0::1::INSTR", std::nullopt);
    // A viWrite may take only part of the text, so the backend goes on from the first byte not
    // taken. With its line end this command is 10 bytes, four calls at three bytes each; the empty
    // one adds a fifth.
    session->write("VOLT 1.5");
    session->write("");
    const auto writes = bench.calls("viWrite");
    EXPECT_EQ(wire(writes), "VOLT 1.5\\r\\n\\r\\n");
    EXPECT_EQ(writes.size(), 5u);  // "VOL", "T 1", ".5\r", "\n", then "\r\n" alone
}

TEST_F(SystemBackend, QueryReadsToTheEndOfMessageOverSeveralChunks) {
    // A reply longer than the backend's chunk, and one the library hands out four bytes a time.
    const std::string long_reply(2 * system_read_chunk + 17, 'a');
    bench.configure(R"({"max_read": 4, "instruments": [
        {"resource": "GPIB0::5::INSTR", "replies": {"MEAS?": "+1.234567E+00,OK\n"}}]})");
    auto small_reads = open_system_resource_manager(FakeVisaBench::library());
    EXPECT_EQ(small_reads->open("GPIB0::5::INSTR", std::nullopt)->query("MEAS?"),
              "+1.234567E+00,OK\n");
    // The reply is 17 bytes, so it takes four reads of four bytes and one of a single byte. A
    // sixth read would wait for data that is not coming.
    EXPECT_EQ(bench.calls("viRead").size(), 5u);

    // With its newline the reply is 2 * system_read_chunk + 18 bytes, more than two full chunks,
    // so the backend has to join at least three reads.
    bench.configure(R"({"instruments": [{"resource": "GPIB0::5::INSTR", "replies": {"DUMP?": ")" +
                    long_reply + R"(\n"}}]})");
    auto large_reads = open_system_resource_manager(FakeVisaBench::library());
    EXPECT_EQ(large_reads->open("GPIB0::5::INSTR", std::nullopt)->query("DUMP?"),
              long_reply + "\n");
}

TEST_F(SystemBackend, ReadFailuresCarryTheirStatus) {
    struct Case {
        const char* resource;
        const char* command;
        Status code;
        const char* text;
        bool connection_gone;  // only a new session reaches the instrument again
    };
    // GPIB0::9 times out through its fault, GPIB0::5 because it has no reply for the command; one
    // row checks the status name in the message, the other its description. Only the last two rows
    // mark the connection as gone.
    const Case cases[] = {
        {"GPIB0::9::INSTR", "*IDN?", status::VI_ERROR_TMO, "VI_ERROR_TMO", false},
        {"GPIB0::5::INSTR", "NOREPLY?", status::VI_ERROR_TMO, "Timeout expired", false},
        {"GPIB0::11::INSTR", "*IDN?", status::VI_ERROR_IO, "1048576 bytes", false},
        {"GPIB0::12::INSTR", "*IDN?", status::VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST", true},
        {"GPIB0::13::INSTR", "*IDN?", status::VI_ERROR_NLISTENERS, "VI_ERROR_NLISTENERS", true},
    };
    for (const auto& c : cases) {
        // GPIB0::9 also fails to close. Its session is dropped at the end of the pass without
        // close(), so the destructor must not let that failure out.
        auto session = rm->open(c.resource, std::nullopt);
        try {
            session->query(c.command);
            ADD_FAILURE() << c.resource << " answered";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), c.code) << c.resource;
            EXPECT_THAT(error.what(), HasSubstr(c.text));
            EXPECT_EQ(error.connection_gone(), c.connection_gone) << c.resource;
        }
    }
}

TEST_F(SystemBackend, NonAsciiCommandOrReplyIsRefused) {
    auto session = rm->open("GPIB0::5::INSTR", std::nullopt);
    try {
        session->write("TEMP 25\xC2\xB0");
        FAIL() << "wrote a non-ASCII command";
    } catch (const EncodingError& error) {
        // Positions count bytes from 0: "TEMP 25" fills 0 to 6, so the first byte of the two-byte
        // degree sign is at 7. In the reply below, "25" puts it at 2.
        EXPECT_STREQ(error.what(), "non-ASCII character 0xC2 at position 7 in command");
    }
    // The whole command is checked before sending, so not even its ASCII start reaches the
    // instrument.
    EXPECT_TRUE(bench.calls("viWrite").empty());

    try {
        session->query("TEMP?");
        FAIL() << "took a non-ASCII reply";
    } catch (const EncodingError& error) {
        EXPECT_STREQ(error.what(), "non-ASCII character 0xC2 at position 2 in reply");
    }
}

TEST_F(SystemBackend, SessionClosesExactlyOnce) {
    auto released = rm->open("GPIB0::5::INSTR", std::nullopt);
    auto closed = rm->open("USB0::0x1234::0x0001::U7::INSTR", std::nullopt);
    auto failing = rm->open("GPIB0::9::INSTR", std::nullopt);
    const auto opens = bench.calls("viOpen ");

    // Here released relies on its destructor, closed is closed twice, and failing gets an error
    // from viClose. A second close does nothing and a failed one still counts as closed, so the
    // destructors must not call viClose again.
    closed->close();
    closed->close();
    EXPECT_THROW(closed->write("*RST"), Error);
    try {
        failing->close();
        FAIL() << "close did not fail";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_CLOSING_FAILED);
    }
    released.reset();
    closed.reset();
    failing.reset();

    for (const auto& open : opens)
        EXPECT_EQ(bench.calls("viClose " + handle_of(open) + " ").size(), 1u) << open;
}

TEST_F(SystemBackend, SessionOutlivesItsManager) {
    auto session = rm->open("GPIB0::5::INSTR", std::nullopt);
    // The session keeps the resource manager's handle open. Closing that handle here would, by the
    // VISA rules, close the sessions opened from it, and the query below would fail.
    rm.reset();
    EXPECT_TRUE(bench.calls("viClose").empty());
    EXPECT_EQ(session->query("*IDN?"), "ACME,GP-5,G500,2.1\n");
    session.reset();
    // The session first, then the resource manager.
    const auto closes = bench.calls("viClose");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[1],
              "viClose " + handle_of(bench.calls("viOpenDefaultRM")[0]) + " -> VI_SUCCESS");
}

TEST_F(SystemBackend, SessionsOnTwoThreadsAtOnce) {
    auto serial = rm->open("ASRL1::INSTR", 19200);
    auto gpib = rm->open("GPIB0::5::INSTR", std::nullopt);
    std::string serial_failure, gpib_failure;
    // Both threads search on the shared manager between their queries. Each writes only its own
    // failure string, which is read after join, so the strings need no lock.
    auto hammer = [this](const std::shared_ptr<Session>& session, const std::string& expected,
                         std::string& failure) {
        for (int i = 0; i < 100 && failure.empty(); ++i) {
            if (session->query("*IDN?") != expected) failure = "wrong reply";
            rm->find_resources(agent_expression);
        }
    };
    std::thread one(hammer, serial, "ACME,SER-1,S100,1.0\n", std::ref(serial_failure));
    std::thread two(hammer, gpib, "ACME,GP-5,G500,2.1\n", std::ref(gpib_failure));
    one.join();
    two.join();
    EXPECT_EQ(serial_failure, "");
    EXPECT_EQ(gpib_failure, "");
}

// The registry's probes open resources on many threads at once and its searches find at the same
// time. Opens must overlap, or one slow open holds up the others; finds on the resource manager
// must not, as the test library's contract says.
TEST(SystemBackendThreads, SlowOpensRunAtOnceAndFindsTakeTurns) {
    constexpr int threads = 8;
    std::string config = R"({"find_ms": 20, "instruments": [)";
    for (int i = 0; i < threads; ++i)
        config += (i ? "," : "") + std::string(R"({"resource": "GPIB0::)") + std::to_string(i) +
                  R"(::INSTR", "open_ms": 500, "idn": "ACME,GP,G)" + std::to_string(i) + R"(,1\n"})";
    FakeVisaBench bench(config + "]}");
    auto rm = open_system_resource_manager(FakeVisaBench::library());

    std::latch start(threads);
    // Sized beforehand, so each thread writes its own element and nothing moves while they run.
    std::vector<std::string> replies(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&, i] {
            start.arrive_and_wait();
            rm->find_resources(agent_expression);
            // The eight finds take turns at 20 ms each, about 160 ms in all and less than one 500
            // ms open, so the first open is still running when the last begins.
            replies[i] = rm->open("GPIB0::" + std::to_string(i) + "::INSTR", std::nullopt)->query("*IDN?");
            rm->find_resources(agent_expression);
        });
    for (auto& thread : running) thread.join();

    for (int i = 0; i < threads; ++i) EXPECT_EQ(replies[i], "ACME,GP,G" + std::to_string(i) + ",1\n");
    EXPECT_GT(bench.most_opens_at_once(), 1);
    EXPECT_THAT(bench.calls("overlap:"), ElementsAre());
}

// The incomplete library exports viOpenDefaultRM alone, so it loads but the lookup of viFindRsrc
// fails. The error path must still release the library, or it would stay loaded in the process.
TEST(SystemLibrary, MissingFunctionIsNamedAndTheLibraryUnloaded) {
    const std::string path = FakeVisaBench::incomplete_library();
    try {
        open_system_resource_manager(path);
        FAIL() << "loaded an incomplete library";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), status::VI_ERROR_LIBRARY_NFOUND);
        EXPECT_THAT(error.what(), HasSubstr(path + " has no function viFindRsrc"));
    }
    EXPECT_FALSE(library_loaded(path));
}

TEST(DefaultResourceManager, LoadsTheLibraryNamedInTheEnvironment) {
    FakeVisaBench bench(bench_config);  // sets ORVANTA_VISA_LIBRARY to the test library
    auto rm = open_default_resource_manager();
    EXPECT_EQ(rm->open("GPIB0::5::INSTR", std::nullopt)->query("*IDN?"), "ACME,GP-5,G500,2.1\n");
}

}  // namespace
