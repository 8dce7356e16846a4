/*
 * Runs the registry against simulated instruments and checks three things together: what a call
 * returns, which calls reach the instruments and in what order, and which log records come out.
 * The fixture fills the lab, starts a registry on the lab's factory and captures the registry's
 * log channel, so a test acts through the registry and then reads the lab and the log. Tables of
 * labelled cases cover opening, identity replies, empty searches, commands and refused serial
 * numbers; single tests cover caching, silent resources and closing. The last tests need no
 * instruments and pin the text formats that other expectations here are built from.
 */
#include "agentV2/agentvisa.h"
#include "agentV2/log.h"
#include "support/fake_instruments.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake::Call;
using fake::Instrument;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

using Lines = std::vector<std::string>;

// The record the lab keeps of a search. Its first five characters are the word "find" and a blank;
// the rest is the search expression, which the lab files as the call's resource.
const std::string find_call = "find [USB|TCPIP|GPIB|ASRL]?*::INSTR";
// The error texts end with their own period. The warning of open_resource adds another after them,
// so its expected lines end in two, while the other messages end with the error text itself.
const std::string timeout = "VisaIOError: VI_ERROR_TMO (-1073807339): Timeout expired before operation completed.";
// Serves two situations: a search that fails as a whole, and the final error of an open whose
// three attempts came to nothing.
const std::string not_found =
    "VisaIOError: VI_ERROR_RSRC_NFOUND (-1073807343): Insufficient location information or the requested device "
    "or resource is not present in the system.";
// What an open with a baud rate gives on a resource that is not a serial port.
const std::string no_speed =
    "VisaIOError: VI_ERROR_NSUP_ATTR (-1073807331): The specified attribute is not defined or supported by the "
    "referenced session.";

// The empty entry is the first attempt, made without setting a rate. An instrument with this list
// replies at all three attempts, so a failure then comes from the content of its identity and not
// from a timeout.
const std::vector<std::optional<std::uint32_t>> every_speed{std::nullopt, 9600u, 19200u};

// "[{'maker': 'ACME', 'model': 'PS-1', 'serialNumber': '<serial>'}, ...]" for model PS-1 records.
std::string ps1_list(const std::vector<std::string>& serial_numbers) {
    // The expected text is made by the same renderer the registry's log lines are compared with,
    // so these checks cover the records and their order. The format itself is pinned with literal
    // texts in the RenderResourceList test.
    std::vector<ResourceInfo> list;
    for (const std::string& serial_number : serial_numbers) list.push_back({"ACME", "PS-1", serial_number});
    return render_resource_list(list);
}

// The firmware field matters: as a fourth field it takes the line end with it, so the serial
// number comes out as plain "A1". With three fields the serial number would be "A1\n".
Instrument instrument(std::string name, std::string serial_number) {
    return Instrument{.resource_name = std::move(name), .identity = "ACME,PS-1," + serial_number + ",FW1.0\n"};
}

// A collection probes its resources at once: the calls of each resource, in their order, without
// the session numbers that tell which opened first.
std::map<std::string, Lines> calls_by_resource(const std::vector<Call>& calls) {
    // The map sorts by resource name, which fixes the order of the pairs in an expectation. The
    // search is filed under its expression, and that starts with '[', which sorts after the
    // capital letters, so it comes last.
    std::map<std::string, Lines> by_resource;
    // Taken by value because the session number is overwritten below; the caller's list stays as
    // it was.
    for (Call call : calls) {
        // A call with session 0 prints without its "#n", giving "open ASRL1::INSTR" where the
        // plain record reads "open#1 ASRL1::INSTR". Probes that run at once take their numbers in
        // no fixed order, so an expectation must not hold them.
        call.session = 0;
        by_resource[call.resource].push_back(call.str());
    }
    return by_resource;
}

// Parameterised cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case types. The constraint limits it to types with a label and leaves the printing of
// other types alone.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// Shared by the tests that need a running registry. The order of the members is part of the
// design: the lab and the log capture exist before the registry and outlive it, so the closes made
// by its destructor still have somewhere to go.
class AgentVisaTest : public testing::Test {
protected:
    // Equips the lab first and then builds the registry on it. The returned reference points into
    // `registry`, so it ends with a reset of that pointer or another call of start.
    AgentVisa& start(std::vector<Instrument> instruments) {
        lab.set_instruments(std::move(instruments));
        registry = std::make_unique<AgentVisa>(lab.factory());
        return *registry;
    }

    fake::FakeInstruments lab;
    LogCapture log{agent_log::channels().agentvisa};
    std::unique_ptr<AgentVisa> registry;  // destroyed first, closing its sessions
};

// ---- opening: the three speeds -------------------------------------------------------------

struct OpenCase {
    // Names the case in the test's name as well as in failure output, so it may hold only letters,
    // digits and underscores and must differ within its suite.
    const char* label;
    Instrument instrument;
    // True if one of the three attempts gets an identity with at least three fields; otherwise
    // open_resource must throw.
    bool opens;
    // The complete sequence of calls, compared in order. An open that fails has no session number,
    // since no session came of it.
    Lines calls;
    Lines log;
};

// Joins the fixture with the parameter, so a case gets its own lab, log and registry.
class OpenResourceTest : public AgentVisaTest, public testing::WithParamInterface<OpenCase> {};

// An attempt's session is closed only after the next open has been tried: "open#2" stands before
// "close#1". Where the next opens fail, the first session stays until the attempts are over and
// its close comes last.
TEST_P(OpenResourceTest, TriesThreeSpeedsAndHoldsOneSessionAtATime) {
    const OpenCase& c = GetParam();
    AgentVisa& visa = start({c.instrument});
    const std::string& name = c.instrument.resource_name;
    // Declared outside the branch so that the session is still held when the live sessions are
    // counted at the end.
    SessionPtr opened;
    if (c.opens) {
        opened = visa.open_resource(name);
        EXPECT_NE(opened, nullptr);
    } else {
        // Written out instead of using EXPECT_THROW because the status code is checked too. It is
        // the not-found status in each failing case, whether the attempts ended in a timeout, a
        // short reply or a failed open.
        try {
            visa.open_resource(name);
            ADD_FAILURE() << "opened";
        } catch (const visa::Error& error) {
            EXPECT_EQ(error.code(), visa::status::VI_ERROR_RSRC_NFOUND);
        }
    }
    EXPECT_THAT(lab.call_strings(), ElementsAreArray(c.calls));
    EXPECT_THAT(log.lines(), ElementsAreArray(c.log));
    // A failed open must leave nothing behind; a successful one leaves just the session handed to
    // the caller.
    EXPECT_EQ(lab.live_sessions(), c.opens ? 1u : 0u);
}

// The start of the warning for one failed attempt; the cause and a period follow. WARNING is the
// level for a resource not yet known to be silent, which holds for a fresh registry. Repeats come
// at DEBUG.
const std::string can_not_asrl = "WARNING - open_resource - Can not open resource: ASRL1::INSTR, ";
const std::string retry_9600 = "WARNING - open_resource - Retry with band rate: 9600";
const std::string retry_19200 = "WARNING - open_resource - Retry with band rate: 19200";
// The reply is quoted with its line end escaped, so the message holds a backslash and an 'n' and
// stays on one log line.
const std::string short_reply = "ValueError: identity reply has fewer than three fields: 'ACME,PS-1\\n'";

// In AnswersOnlyAt19200 the first two sessions open but their identity queries time out, which
// gives two failure warnings and two retry lines before the success: five records. An empty
// identity differs from a short one in the log: its attempts leave no failure warning, only the
// two retry lines. In OpenFails the identity is a usable one but is never asked for, so no query
// appears among the calls.
INSTANTIATE_TEST_SUITE_P(
    Speeds, OpenResourceTest,
    testing::Values(
        OpenCase{"FirstAttemptAnswers",
                 instrument("ASRL1::INSTR", "A1"),
                 true,
                 {"open#1 ASRL1::INSTR", "query#1 ASRL1::INSTR *IDN?"},
                 {"INFO - open_resource - Open resource succeed: ASRL1::INSTR."}},
        OpenCase{"AnswersOnlyAt19200",
                 {.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1,A1,FW1.0\n", .answering_baud_rates = {19200u}},
                 true,
                 {"open#1 ASRL1::INSTR", "query#1 ASRL1::INSTR *IDN? failed", "open#2 ASRL1::INSTR @9600",
                  "close#1 ASRL1::INSTR", "query#2 ASRL1::INSTR *IDN? failed", "open#3 ASRL1::INSTR @19200",
                  "close#2 ASRL1::INSTR", "query#3 ASRL1::INSTR *IDN?"},
                 {can_not_asrl + timeout + ".", retry_9600, can_not_asrl + timeout + ".", retry_19200,
                  "INFO - open_resource - Open resource succeed: ASRL1::INSTR."}},
        OpenCase{"NonSerialResourceFailsTheSpeedAttemptsAtOpen",
                 {.resource_name = "USB0::INSTR", .identity = "ACME,PS-1,A1,FW1.0\n", .answering_baud_rates = {}},
                 false,
                 {"open#1 USB0::INSTR", "query#1 USB0::INSTR *IDN? failed", "open USB0::INSTR @9600 failed",
                  "open USB0::INSTR @19200 failed", "close#1 USB0::INSTR"},
                 {"WARNING - open_resource - Can not open resource: USB0::INSTR, " + timeout + ".", retry_9600,
                  "WARNING - open_resource - Can not open resource: USB0::INSTR, " + no_speed + ".", retry_19200,
                  "WARNING - open_resource - Can not open resource: USB0::INSTR, " + no_speed + "."}},
        OpenCase{"EmptyIdentityFailsEachAttemptSilently",
                 {.resource_name = "ASRL1::INSTR", .identity = "", .answering_baud_rates = every_speed},
                 false,
                 {"open#1 ASRL1::INSTR", "query#1 ASRL1::INSTR *IDN?", "open#2 ASRL1::INSTR @9600",
                  "close#1 ASRL1::INSTR", "query#2 ASRL1::INSTR *IDN?", "open#3 ASRL1::INSTR @19200",
                  "close#2 ASRL1::INSTR", "query#3 ASRL1::INSTR *IDN?", "close#3 ASRL1::INSTR"},
                 {retry_9600, retry_19200}},
        OpenCase{"ShortIdentityFailsEachAttempt",
                 {.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1\n", .answering_baud_rates = every_speed},
                 false,
                 {"open#1 ASRL1::INSTR", "query#1 ASRL1::INSTR *IDN?", "open#2 ASRL1::INSTR @9600",
                  "close#1 ASRL1::INSTR", "query#2 ASRL1::INSTR *IDN?", "open#3 ASRL1::INSTR @19200",
                  "close#2 ASRL1::INSTR", "query#3 ASRL1::INSTR *IDN?", "close#3 ASRL1::INSTR"},
                 {can_not_asrl + short_reply + ".", retry_9600, can_not_asrl + short_reply + ".", retry_19200,
                  can_not_asrl + short_reply + "."}},
        OpenCase{"OpenFails",
                 {.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1,A1\n", .open_fails = true},
                 false,
                 {"open ASRL1::INSTR failed", "open ASRL1::INSTR @9600 failed", "open ASRL1::INSTR @19200 failed"},
                 {can_not_asrl + not_found + ".", retry_9600, can_not_asrl + not_found + ".", retry_19200,
                  can_not_asrl + not_found + "."}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- identity replies ----------------------------------------------------------------------

struct IdentityCase {
    // One raw identity reply and what must become of it.
    const char* label;
    std::string reply;
    // Absent if the reply has fewer than three comma-separated fields. In that case no session may
    // come back either.
    std::optional<std::string> serial_number;
    // The device list after this single open. No collection runs in the test, so the record must
    // have been added by the open itself.
    std::vector<ResourceInfo> device_list;
};

// The instrument is built from the case's reply directly, not through the helper, because the
// helper would add a fourth field.
class IdentityTest : public AgentVisaTest, public testing::WithParamInterface<IdentityCase> {};

// Checks the serial number, the session and the device record against one another for the same
// reply, so the three cannot drift apart.
TEST_P(IdentityTest, FieldsAreTakenUntrimmedFromTheFirstThree) {
    const IdentityCase& c = GetParam();
    AgentVisa& visa = start({{.resource_name = "ASRL1::INSTR", .identity = c.reply}});
    // The quiet variant reports failure through an absent serial number and a null session where
    // open_resource throws.
    auto [serial_number, session] = visa.open_resource_quiet("ASRL1::INSTR");
    EXPECT_EQ(serial_number, c.serial_number);
    EXPECT_EQ(session != nullptr, c.serial_number.has_value());
    EXPECT_EQ(visa.find_connected_resources_list(), c.device_list);
    if (c.serial_number) {
        EXPECT_EQ(lab.count(Call::Kind::query, "*IDN?"), 2u);  // one in open_resource, one for the serial number
    } else {
        EXPECT_THAT(log.lines(),
                    Contains("ERROR - open_resource_quiet - Error occurred. open resource failed. ASRL1::INSTR: " +
                             not_found));
    }
    // The test holds the last reference, because opening this way does not put the session in the
    // cache. Letting go must therefore close it, and on the failure path the pointer is null
    // already.
    session.reset();
    EXPECT_EQ(lab.live_sessions(), 0u);  // not kept: released, hence closed
}

// The reply is split at commas and nothing is trimmed. "ACME,PS-1,A1\r\n" has no fourth field to
// absorb the line end, so its serial number is "A1\r\n"; "ACME, PS-1, A1, FW1.0\n" gives " A1"
// with the leading blank.
INSTANTIATE_TEST_SUITE_P(
    Replies, IdentityTest,
    testing::Values(IdentityCase{"FourFields", "ACME,PS-1,A1,FW1.0\n", "A1", {{"ACME", "PS-1", "A1"}}},
                    IdentityCase{"ThreeFieldsKeepTheTerminator", "ACME,PS-1,A1\r\n", "A1\r\n",
                                 {{"ACME", "PS-1", "A1\r\n"}}},
                    IdentityCase{"BlanksStay", "ACME, PS-1, A1, FW1.0\n", " A1", {{"ACME", " PS-1", " A1"}}},
                    IdentityCase{"TwoFields", "ACME,PS-1\n", std::nullopt, {}},
                    IdentityCase{"OneField", "ACME PS-1\n", std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// The reason for a short reply is in the warnings of the single attempts; the final error record
// carries only the not-found text.
TEST_F(AgentVisaTest, TwoFieldReplyIsNamedInTheWarning) {
    AgentVisa& visa = start({{.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1\n"}});
    visa.open_resource_quiet("ASRL1::INSTR");
    EXPECT_THAT(log.lines(), Contains(can_not_asrl + short_reply + "."));
}

// Callers must pass the serial number exactly as the registry reports it, terminator included.
// Trimming it in one place alone would break the match between a collected serial number and a
// later command.
TEST_F(AgentVisaTest, ThreeFieldSerialNumberIsMatchedAndReportedWithItsTerminator) {
    AgentVisa& visa = start({{.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1,A1\n"}});
    EXPECT_EQ(visa.execute_query_command("A1", "MEAS?"), std::nullopt);
    // The text "0\n" is what a simulated instrument answers to a query that its replies do not
    // list.
    EXPECT_EQ(visa.execute_query_command("A1\n", "MEAS?"), "0\n");
    EXPECT_THAT(visa.collect_resources(), ElementsAre("A1\n"));
}

// ---- device list ---------------------------------------------------------------------------

TEST_F(AgentVisaTest, DeviceListKeepsOneRecordPerDistinctIdentity) {
    // The first two ports carry the same identity; the third differs in the model only.
    AgentVisa& visa = start({{.resource_name = "ASRL1::INSTR", .identity = "ACME,PS-1,A1,FW1.0\n"},
                             {.resource_name = "ASRL2::INSTR", .identity = "ACME,PS-1,A1,FW1.0\n"},
                             {.resource_name = "ASRL3::INSTR", .identity = "ACME,PS-2,A1,FW1.0\n"}});
    // The result has one serial number for each resource that answered, repeats included. The
    // device list is where repeats are dropped, and it compares maker, model and serial number
    // together: three resources give two records.
    EXPECT_THAT(visa.collect_resources(), ElementsAre("A1", "A1", "A1"));
    const std::vector<ResourceInfo> expected{{"ACME", "PS-1", "A1"}, {"ACME", "PS-2", "A1"}};
    EXPECT_EQ(visa.find_connected_resources_list(), expected);
    EXPECT_THAT(log.lines(), Contains("DEBUG - update_connected_resources_list - connected_resources_list" +
                                      render_resource_list(expected)));
    // Reading the list writes a record of its own, so it is the newest line once the read has
    // returned.
    EXPECT_EQ(log.lines().back(),
              "DEBUG - find_connected_resources_list - connected_resources_list" + render_resource_list(expected));
}

// The device list is not a history: a collection drops the records of instruments it no longer
// found, here A1, which was unplugged between the two.
TEST_F(AgentVisaTest, CollectionFiltersTheDeviceListToWhatItFound) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2")});
    visa.collect_resources();
    lab.set_instruments({instrument("USB0::INSTR", "B2")});
    EXPECT_THAT(visa.collect_resources(), ElementsAre("B2"));
    EXPECT_EQ(visa.find_connected_resources_list(), (std::vector<ResourceInfo>{{"ACME", "PS-1", "B2"}}));
}

// ---- collections ---------------------------------------------------------------------------

TEST_F(AgentVisaTest, CollectionIdentifiesEveryResourceAndKeepsNothingOpen) {
    // Neither instrument is cached at this point, so both go through a full probe.
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2")});
    EXPECT_THAT(visa.collect_resources(), ElementsAre("A1", "B2"));
    // The search has to come before the probes, and this is the only order across resources that
    // can be relied on. After it the calls of the two probes may interleave.
    EXPECT_EQ(lab.call_strings().front(), find_call);
    // Both resources show two identity queries: one proves that the session answers, the other
    // fetches the serial number. The close belongs to the probe as well, since a collection keeps
    // no session of its own.
    EXPECT_THAT(calls_by_resource(lab.calls()),
                ElementsAre(testing::Pair("ASRL1::INSTR", ElementsAre("open ASRL1::INSTR", "query ASRL1::INSTR *IDN?",
                                                                      "query ASRL1::INSTR *IDN?",
                                                                      "close ASRL1::INSTR")),
                            testing::Pair("USB0::INSTR", ElementsAre("open USB0::INSTR", "query USB0::INSTR *IDN?",
                                                                     "query USB0::INSTR *IDN?", "close USB0::INSTR")),
                            testing::Pair(find_call.substr(5), ElementsAre(find_call))));
    // The order is fixed although the probes run at once, because a collection writes the records
    // of its resources in the order of the listing.
    EXPECT_THAT(log.lines(),
                ElementsAre("DEBUG - list_resource_names - Found Resources: ['ASRL1::INSTR', 'USB0::INSTR']",
                            "INFO - open_resource - Open resource succeed: ASRL1::INSTR.",
                            "INFO - open_resource - Open resource succeed: USB0::INSTR.",
                            "DEBUG - update_connected_resources_list - connected_resources_list" +
                                ps1_list({"A1", "B2"})));

    // Nothing was cached: the next collection and a command pay again.
    visa.collect_resources();
    // Two opens by the first collection and two by the second.
    EXPECT_EQ(lab.count(Call::Kind::open), 4u);
    EXPECT_TRUE(visa.execute_write_command("A1", "OUT 1"));
    // Two collections and the command's search. A1 is listed first, so that search ends after one
    // open, which brings the opens from four to five.
    EXPECT_EQ(lab.count(Call::Kind::find), 3u);
    EXPECT_EQ(lab.count(Call::Kind::open), 5u);
}

// A resource whose name is cached needs neither an open nor an identity query in a collection, and
// its cached session must survive that collection.
TEST_F(AgentVisaTest, CollectionTakesCachedNamesWithoutIo) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2")});
    ASSERT_TRUE(visa.execute_write_command("B2", "OUT 1"));  // caches A1 on the way
    // The two cached instruments stay as they are and a third appears, so the collection has just
    // one resource to probe.
    lab.set_instruments({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2"),
                         instrument("GPIB0::5::INSTR", "C3")});
    lab.clear_calls();
    log.clear();

    EXPECT_THAT(visa.collect_resources(), ElementsAre("A1", "B2", "C3"));
    // With a single probe the session numbers are predictable: #1 and #2 belong to the command's
    // search, #3 to the new resource.
    EXPECT_THAT(lab.call_strings(),
                ElementsAre(find_call, "open#3 GPIB0::5::INSTR", "query#3 GPIB0::5::INSTR *IDN?",
                            "query#3 GPIB0::5::INSTR *IDN?", "close#3 GPIB0::5::INSTR"));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("DEBUG - list_resource_names - Found Resources: ['ASRL1::INSTR', 'USB0::INSTR', 'GPIB0::5::INSTR']",
                    "DEBUG - collect_resources - Find serial_number in connected_resources_name cache. resource_name: "
                    "ASRL1::INSTR.",
                    "DEBUG - collect_resources - Find serial_number in connected_resources_name cache. resource_name: "
                    "USB0::INSTR.",
                    "INFO - open_resource - Open resource succeed: GPIB0::5::INSTR.",
                    "DEBUG - update_connected_resources_list - connected_resources_list" +
                        ps1_list({"A1", "B2", "C3"})));
    EXPECT_EQ(lab.live_sessions(), 2u);  // the two cached sessions
}

// The two ways in which a search can yield nothing.
struct EmptyFindCase {
    const char* label;
    // True if the search reports an error, false if it succeeds with an empty list. Both must have
    // the same effect on the registry and differ only in the log.
    bool find_fails;
    Lines log;
};

// Both cases start from a registry that already knows one instrument.
class EmptyFindTest : public AgentVisaTest, public testing::WithParamInterface<EmptyFindCase> {};

// The first collection puts A1 in the device list, so that the emptying can be seen. Keeping the
// old list after a failed search would leave instruments in it that nobody found.
TEST_P(EmptyFindTest, EmptiesTheDeviceListAndFindsNothing) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1")});
    visa.collect_resources();
    if (GetParam().find_fails)
        lab.set_find_failure(visa::status::VI_ERROR_RSRC_NFOUND);
    else
        lab.set_instruments({});
    log.clear();

    EXPECT_THAT(visa.collect_resources(), IsEmpty());
    // The case supplies the search's own records; the record of the emptied device list is the
    // same for both and is added here.
    Lines expected = GetParam().log;
    expected.push_back("DEBUG - update_connected_resources_list - connected_resources_list[]");
    EXPECT_THAT(log.lines(), ElementsAreArray(expected));
    EXPECT_THAT(visa.find_connected_resources_list(), IsEmpty());

    EXPECT_FALSE(visa.execute_write_command("A1", "OUT 1"));
    // The calls were not cleared in between, so the count covers the whole test: the second
    // collection and the command opened nothing.
    EXPECT_EQ(lab.count(Call::Kind::open), 1u);  // the first collection's only
}

// A failing search logs its cause and then the general line; an empty one logs only the general
// line.
INSTANTIATE_TEST_SUITE_P(
    Finds, EmptyFindTest,
    testing::Values(EmptyFindCase{"Fails",
                                  true,
                                  {"ERROR - list_resource_names - Error occurred. " + not_found,
                                   "ERROR - list_resource_names - Resources Not Found. "}},
                    EmptyFindCase{"ListsNothing", false, {"ERROR - list_resource_names - Resources Not Found. "}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- command search and cache --------------------------------------------------------------

TEST_F(AgentVisaTest, SearchOpensInOrderUntilTheSerialNumberMatchesAndCachesEverySession) {
    // The wanted instrument sits in the middle, so that the test shows both a mismatch before it
    // and a resource after it that must stay untouched.
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "Y1"),
                             {.resource_name = "ASRL2::INSTR", .identity = "ACME,PS-1,X1,FW1.0\n",
                              .replies = {{"MEAS?", "1.5\n"}}},
                             instrument("ASRL3::INSTR", "Z1")});
    EXPECT_EQ(visa.execute_query_command("X1", "MEAS?"), "1.5\n");
    // ASRL3 does not appear: the search stops at the match. The mismatch on ASRL1 is not closed
    // either, because a command's search keeps the sessions it opened on the way.
    EXPECT_THAT(lab.call_strings(),
                ElementsAre(find_call, "open#1 ASRL1::INSTR", "query#1 ASRL1::INSTR *IDN?",
                            "query#1 ASRL1::INSTR *IDN?", "open#2 ASRL2::INSTR", "query#2 ASRL2::INSTR *IDN?",
                            "query#2 ASRL2::INSTR *IDN?", "query#2 ASRL2::INSTR MEAS?"));
    EXPECT_THAT(log.lines(),
                ElementsAre("DEBUG - execute_query_command - serial_number: X1 - command: MEAS?",
                            "DEBUG - list_resource_names - Found Resources: ['ASRL1::INSTR', 'ASRL2::INSTR', "
                            "'ASRL3::INSTR']",
                            "INFO - open_resource - Open resource succeed: ASRL1::INSTR.",
                            "INFO - open_resource - Open resource succeed: ASRL2::INSTR.",
                            "DEBUG - execute_query_command - Execute query command succeed. serial_number: X1 - "
                            "command: MEAS? - command_type: query - query_result: 1.5\\n."));
    // Y1 as the mismatch passed on the way, and X1 as the match.
    EXPECT_EQ(lab.live_sessions(), 2u);

    // Y1 was cached on the way: its command costs no search and no identity query.
    lab.clear_calls();
    log.clear();
    EXPECT_TRUE(visa.execute_write_command("Y1", "OUT 1"));
    // Session #1 is the one opened during the search for X1, now used without another identity
    // query.
    EXPECT_THAT(lab.call_strings(), ElementsAre("write#1 ASRL1::INSTR OUT 1"));
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO - execute_write_command - Execute command. serial_number: Y1 - command: OUT 1.",
                            "DEBUG - find_resource - Find resource in connected_resources cache. serial_number: Y1.",
                            "DEBUG - execute_write_command - Execute write command succeed. serial_number: Y1 - "
                            "command: OUT 1 - command_type: write."));
}

// A serial number missing from the cache leads to a search through the whole listing, and that
// search does not spare resources with a cached session.
TEST_F(AgentVisaTest, UnknownSerialNumberReopensEveryResourceAndReplacesTheCachedSessions) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "Y1"), instrument("ASRL2::INSTR", "X1")});
    // X1 is second in the listing, so this caches sessions #1 and #2.
    ASSERT_TRUE(visa.execute_write_command("X1", "OUT 1"));
    lab.clear_calls();
    log.clear();

    EXPECT_FALSE(visa.execute_write_command("Q9", "OUT 1"));
    // The old session of a resource is closed only after the new one has been opened and
    // identified, when the new one takes its place in the cache: "close#1" follows the queries of
    // session #3.
    EXPECT_THAT(lab.call_strings(),
                ElementsAre(find_call, "open#3 ASRL1::INSTR", "query#3 ASRL1::INSTR *IDN?",
                            "query#3 ASRL1::INSTR *IDN?", "close#1 ASRL1::INSTR", "open#4 ASRL2::INSTR",
                            "query#4 ASRL2::INSTR *IDN?", "query#4 ASRL2::INSTR *IDN?", "close#2 ASRL2::INSTR"));
    // The search itself adds no error record when nothing matches; the caller learns of it from
    // the false result.
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO - execute_write_command - Execute command. serial_number: Q9 - command: OUT 1.",
                            "DEBUG - list_resource_names - Found Resources: ['ASRL1::INSTR', 'ASRL2::INSTR']",
                            "INFO - open_resource - Open resource succeed: ASRL1::INSTR.",
                            "INFO - open_resource - Open resource succeed: ASRL2::INSTR."));
    // Sessions #3 and #4, which replaced #1 and #2. The count is the same as before, so repeated
    // misses do not pile up sessions.
    EXPECT_EQ(lab.live_sessions(), 2u);
}

// With the second argument false the search leaves the cache alone. A mismatch is closed before
// the next resource is opened, so "close#1" precedes "open#2".
TEST_F(AgentVisaTest, SearchWithoutKeepingClosesEachMismatchAtOnce) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "Y1"), instrument("ASRL2::INSTR", "X1")});
    SessionPtr found = visa.find_resource("X1", false);
    ASSERT_NE(found, nullptr);
    EXPECT_THAT(lab.call_strings(),
                ElementsAre(find_call, "open#1 ASRL1::INSTR", "query#1 ASRL1::INSTR *IDN?",
                            "query#1 ASRL1::INSTR *IDN?", "close#1 ASRL1::INSTR", "open#2 ASRL2::INSTR",
                            "query#2 ASRL2::INSTR *IDN?", "query#2 ASRL2::INSTR *IDN?"));
    // The caller is the only owner of the match, so dropping it closes the session.
    found.reset();
    EXPECT_EQ(lab.live_sessions(), 0u);
    visa.find_resource("X1", false);
    EXPECT_EQ(lab.count(Call::Kind::find), 2u);  // nothing was cached
}

// The network instrument is needed twice with the same name and identity: before it disappears and
// when it comes back.
Instrument a1_on_lan() { return instrument("TCPIP0::10.0.0.5::inst0::INSTR", "A1"); }

// ---- silent resources: probed by collections, passed by commands, tried again when asked for -

// Asks for `serial_number` every 50 ms, as a test service would, until it answers or 10 s passed.
Text ask_until_answered(AgentVisa& visa, const std::string& serial_number) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Text reply;
    // The command is sent before the clock is looked at, so there is at least one try. Any present
    // reply ends the loop, even an empty one; if time runs out the last, absent reply is returned.
    while (!(reply = visa.execute_query_command(serial_number, "MEAS?")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reply;
}

// A command must not pay for a port with nothing attached more than once. The test first makes the
// port known as silent, then checks that it is skipped, and then that a new instrument on it is
// still discovered.
TEST_F(AgentVisaTest, CommandsPassSilentResourcesAndTheBackgroundTriesThemAgain) {
    Instrument port = instrument("ASRL1::INSTR", "S1");
    port.answering_baud_rates = {};  // nothing attached: every read times out
    AgentVisa& visa = start({port, {.resource_name = "USB0::INSTR", .identity = "ACME,PS-1,B2,FW1.0\n",
                                    .replies = {{"MEAS?", "1.5\n"}}}});
    // A command's own search finds the port silent after three attempts...
    EXPECT_FALSE(visa.execute_write_command("Q9", "OUT 1"));
    // Three attempts at the silent port and one open of the USB instrument.
    EXPECT_EQ(lab.count(Call::Kind::open), 4u);
    // Drops the cached sessions, so that the next command has to search again. What is known about
    // silent ports outlives this call, as the skip below shows.
    visa.clear_connected_resources();
    lab.clear_calls();
    log.clear();

    // ...and from then on passes it by, with a DEBUG line and no I/O.
    EXPECT_EQ(visa.execute_query_command("B2", "MEAS?"), "1.5\n");
    // The port's attempts took sessions #1 to #3 and the USB instrument #4, so the next open is
    // #5. No call to ASRL1 may appear here.
    EXPECT_THAT(lab.call_strings(), ElementsAre(find_call, "open#5 USB0::INSTR", "query#5 USB0::INSTR *IDN?",
                                                "query#5 USB0::INSTR *IDN?", "query#5 USB0::INSTR MEAS?"));
    EXPECT_THAT(log.lines(),
                ElementsAre("DEBUG - execute_query_command - serial_number: B2 - command: MEAS?",
                            "DEBUG - list_resource_names - Found Resources: ['ASRL1::INSTR', 'USB0::INSTR']",
                            "DEBUG - find_resource - Skip silent resource. resource_name: ASRL1::INSTR.",
                            "INFO - open_resource - Open resource succeed: USB0::INSTR.",
                            "DEBUG - execute_query_command - Execute query command succeed. serial_number: B2 - "
                            "command: MEAS? - command_type: query - query_result: 1.5\\n."));

    // An instrument attached there: the command that asks for it fails at once, and the port is
    // tried again behind it, so that a command soon after finds it in the cache.
    lab.update("ASRL1::INSTR", [](Instrument& i) { i.answering_baud_rates = {std::nullopt}; });
    // The port still counts as silent at this moment, so the command skips it and fails at once
    // instead of waiting for the probe it sets off.
    EXPECT_EQ(visa.execute_query_command("S1", "MEAS?"), std::nullopt);
    EXPECT_EQ(ask_until_answered(visa, "S1"), "0\n");
    lab.clear_calls();
    EXPECT_EQ(visa.execute_query_command("S1", "MEAS?"), "0\n");
    // The session number is left open because it depends on how many tries ran in the background.
    // What counts is that there is one call and that it is the command itself.
    EXPECT_THAT(lab.call_strings(), ElementsAre(testing::StartsWith("query#"))); // cached: no search
    // Success after silence is reported at INFO, although the try ran behind a command.
    EXPECT_THAT(log.lines(), Contains("INFO - open_resource - Open resource succeed: ASRL1::INSTR."));
}

// Covers an instrument that was cached and working, unlike the port above that never answered.
// Losing the connection must lead to new tries and not to a dead session staying in the cache.
TEST_F(AgentVisaTest, AnInstrumentWhoseConnectionWasLostIsTriedAgainUntilItIsBack) {
    AgentVisa& visa = start({a1_on_lan()});
    ASSERT_EQ(visa.execute_query_command("A1", "MEAS?"), "0\n");
    lab.set_instruments({});  // switched off: its session fails with a lost connection
    // This command still goes to the cached session, whose instrument is gone, and finds out about
    // the loss.
    EXPECT_EQ(visa.execute_query_command("A1", "MEAS?"), std::nullopt);
    // Asked for while it is away: passed by, never waited for.
    EXPECT_EQ(visa.execute_query_command("A1", "MEAS?"), std::nullopt);
    lab.set_instruments({a1_on_lan()});
    EXPECT_EQ(ask_until_answered(visa, "A1"), "0\n");

    // Its first failed try was news, told at the levels of a command's search; the tries after it
    // are repeats, at DEBUG.
    std::size_t warnings = 0, errors = 0;
    for (const std::string& line : log.lines()) {
        // Keeps the records of open_resource and open_resource_quiet, whose name contains the
        // other. The failed query writes an ERROR too, but under the name of the command, and must
        // not be counted.
        if (line.find("open_resource") == std::string::npos) continue;
        warnings += line.starts_with("WARNING");
        errors += line.starts_with("ERROR");
    }
    // A full round of failure writes three failed attempts and two retries. Upper bounds are used
    // because the number and timing of the background tries vary; a second round at WARNING would
    // reach ten and fail.
    EXPECT_LE(warnings, 5u);
    EXPECT_LE(errors, 1u);
}

// Without the lower level for repeats, a port with nothing attached would fill the log with the
// same warnings at each collection. The test walks through silent, still silent, answering, and
// silent again.
TEST_F(AgentVisaTest, ASilentResourceIsNewsOnceUntilItAnswersAgain) {
    Instrument port = instrument("ASRL1::INSTR", "S1");
    port.answering_baud_rates = {};
    AgentVisa& visa = start({port});
    // Each collection: two retries, three failed attempts and the failed open.
    const auto open_records = [&](const char* level) {
        // The argument is matched as the beginning of the line, so it may be a bare level or a
        // level with the start of a message; both forms are used below.
        std::vector<std::string> found;
        for (const std::string& line : log.lines())
            if (line.find("open_resource") != std::string::npos && line.starts_with(level)) found.push_back(line);
        return found.size();
    };
    visa.collect_resources();
    EXPECT_EQ(open_records("WARNING"), 5u);
    EXPECT_EQ(open_records("ERROR"), 1u);
    for (int period = 0; period < 2; ++period) {
        log.clear();
        visa.collect_resources();
        EXPECT_EQ(open_records("WARNING") + open_records("ERROR"), 0u);
        // The three attempts are still made and still recorded; only their level has dropped.
        EXPECT_EQ(open_records("DEBUG - open_resource - Can not open resource: ASRL1::INSTR, "), 3u);
        EXPECT_THAT(log.lines(), Contains("DEBUG - open_resource_quiet - Error occurred. open resource failed. "
                                          "ASRL1::INSTR: " + not_found));
    }

    // Its first answer is news, and so is the next time it falls silent.
    lab.update("ASRL1::INSTR", [](Instrument& i) { i.answering_baud_rates = {std::nullopt}; });
    // Cleared so that the success record found next can only come from the collection that
    // follows.
    log.clear();
    EXPECT_THAT(visa.collect_resources(), ElementsAre("S1"));
    EXPECT_THAT(log.lines(), Contains("INFO - open_resource - Open resource succeed: ASRL1::INSTR."));
    lab.update("ASRL1::INSTR", [](Instrument& i) { i.answering_baud_rates = {}; });
    log.clear();
    visa.collect_resources();
    // Same counts as for the first silence: the answer in between has reset what counts as known.
    EXPECT_EQ(open_records("WARNING"), 5u);
    EXPECT_EQ(open_records("ERROR"), 1u);
}

// ---- commands ------------------------------------------------------------------------------

struct CommandCase {
    // One command to an instrument with serial number A1, with its result and its closing log
    // record.
    const char* label;
    Instrument instrument;
    // Selects the method to call, and thereby which alternative `result` must hold: Text for a
    // query, bool for a write. A mismatch makes std::get throw.
    bool query;
    // May be absent, which is different from empty: an empty command is sent, an absent one is an
    // error.
    Text command;
    std::variant<bool, Text> result;
    // The newest record after the command, compared in full.
    std::string last_log;
};

// The instrument of a case must come from a1(), because the test addresses it as "A1".
class CommandTest : public AgentVisaTest, public testing::WithParamInterface<CommandCase> {};

// A failed command is no reason to give up the session: a timeout or a write error leaves it
// cached, and the second round gives the same result on it.
TEST_P(CommandTest, ResultAndMessageAndTheSessionStaysCached) {
    const CommandCase& c = GetParam();
    AgentVisa& visa = start({c.instrument});
    for (int round = 0; round < 2; ++round) {
        if (c.query)
            EXPECT_EQ(visa.execute_query_command("A1", c.command), std::get<Text>(c.result));
        else
            EXPECT_EQ(visa.execute_write_command("A1", c.command), std::get<bool>(c.result));
        EXPECT_EQ(log.lines().back(), c.last_log);
    }
    // One search and one open for two rounds, in the failing cases too. This includes the absent
    // command, so the instrument is looked up before the command is found unusable.
    EXPECT_EQ(lab.count(Call::Kind::find), 1u);
    EXPECT_EQ(lab.count(Call::Kind::open), 1u);
}

// Lets a case name only the behaviour it cares about. Name and identity are set last and override
// whatever was passed in.
Instrument a1(Instrument changes = {}) {
    changes.resource_name = "ASRL1::INSTR";
    changes.identity = "ACME,PS-1,A1,FW1.0\n";
    return changes;
}

// The command and ". " follow, then the error text; an absent command is written as None.
const std::string write_failed =
    "ERROR - execute_write_command - Error occurred. execute write command failed: serial_number: A1 - command: ";
const std::string query_failed =
    "ERROR - execute_query_command - Error occurred. execute query command failed: serial_number: A1 - command: ";

// The position in the encoding message counts from zero: in "VOLT 5" the digit is at 5, so the
// byte 0xC2 is at 6. A reply is returned untouched but escaped in the log, so " 1.5 \r\n" keeps
// its blanks and line end for the caller. Text("") is an empty reply and a success, while Text()
// is no reply and a failure.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    testing::Values(
        CommandCase{"Write", a1(), false, "OUT 1", true,
                    "DEBUG - execute_write_command - Execute write command succeed. serial_number: A1 - command: "
                    "OUT 1 - command_type: write."},
        CommandCase{"WriteEmpty", a1(), false, "", true,
                    "DEBUG - execute_write_command - Execute write command succeed. serial_number: A1 - command:  - "
                    "command_type: write."},
        CommandCase{"WriteFails", a1({.write_fails = true}), false, "OUT 1", false,
                    write_failed +
                        "OUT 1. VisaIOError: VI_ERROR_IO (-1073807298): Could not perform operation because of I/O "
                        "error."},
        CommandCase{"WriteAbsent", a1(), false, std::nullopt, false,
                    write_failed + "None. ValueError: command is absent"},
        CommandCase{"WriteNonAscii", a1(), false, "VOLT 5\xc2\xb5", false,
                    write_failed + "VOLT 5\xc2\xb5. EncodingError: non-ASCII character 0xC2 at position 6 in command"},
        CommandCase{"Query", a1({.replies = {{"MEAS?", " 1.5 \r\n"}}}), true, "MEAS?", " 1.5 \r\n",
                    "DEBUG - execute_query_command - Execute query command succeed. serial_number: A1 - command: "
                    "MEAS? - command_type: query - query_result:  1.5 \\r\\n."},
        CommandCase{"QueryEmptyReply", a1({.replies = {{"MEAS?", ""}}}), true, "MEAS?", Text(""),
                    "DEBUG - execute_query_command - Execute query command succeed. serial_number: A1 - command: "
                    "MEAS? - command_type: query - query_result: ."},
        CommandCase{"QueryTimesOut", a1({.query_times_out = true}), true, "MEAS?", Text(),
                    query_failed + "MEAS?. " + timeout}),
    [](const auto& info) { return std::string(info.param.label); });

// The recorded call ends in the blank that separates resource and command, with nothing after it:
// the instrument was written to, though with an empty text.
TEST_F(AgentVisaTest, EmptyCommandSendsTheLineEndAlone) {
    AgentVisa& visa = start({a1()});
    ASSERT_TRUE(visa.execute_write_command("A1", ""));
    EXPECT_EQ(lab.call_strings().back(), "write#1 ASRL1::INSTR ");
}

// A serial number that cannot name an instrument, given to one of the two command methods.
struct InvalidSerialCase {
    const char* label;
    // Empty or absent; both are refused, but the log tells them apart.
    Text serial_number;
    bool query;
    Lines log;
};

// An instrument that would answer is present, so the refusal cannot be due to an empty lab.
class InvalidSerialTest : public AgentVisaTest, public testing::WithParamInterface<InvalidSerialCase> {};

// The check comes before the search. The empty list of calls shows that not even a search was
// made, which would otherwise cost an open for each listed resource.
TEST_P(InvalidSerialTest, IsRefusedWithoutIo) {
    const InvalidSerialCase& c = GetParam();
    AgentVisa& visa = start({a1()});
    if (c.query)
        EXPECT_EQ(visa.execute_query_command(c.serial_number, "MEAS?"), std::nullopt);
    else
        EXPECT_FALSE(visa.execute_write_command(c.serial_number, "MEAS?"));
    EXPECT_THAT(lab.calls(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAreArray(c.log));
}

// The command is recorded first, at INFO for a write and at DEBUG for a query, and the refusal
// follows at ERROR. An absent serial number prints as None, an empty one as nothing between the
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Serials, InvalidSerialTest,
    testing::Values(
        InvalidSerialCase{"WriteEmpty",
                          "",
                          false,
                          {"INFO - execute_write_command - Execute command. serial_number:  - command: MEAS?.",
                           "ERROR - execute_write_command - Error occurred. serial_number invalid: serial_number:  - "
                           "command: MEAS?."}},
        InvalidSerialCase{"QueryAbsent",
                          std::nullopt,
                          true,
                          {"DEBUG - execute_query_command - serial_number: None - command: MEAS?",
                           "ERROR - execute_query_command - Error occurred. serial_number invalid: serial_number: "
                           "None - command: MEAS?."}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- start and end of a transaction --------------------------------------------------------

TEST_F(AgentVisaTest, ClearReleasesTheCachedSessionsAndKeepsTheDeviceList) {
    // B2 is second in the listing, so one command to it fills the cache with both sessions.
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2")});
    ASSERT_TRUE(visa.execute_write_command("B2", "OUT 1"));
    const std::vector<ResourceInfo> devices = visa.find_connected_resources_list();
    ASSERT_EQ(devices.size(), 2u);
    // Makes one close fail, to show that clearing passes over such a failure without a log record.
    lab.update("USB0::INSTR", [](Instrument& i) { i.close_fails = true; });
    lab.clear_calls();
    log.clear();

    visa.clear_connected_resources();
    EXPECT_THAT(lab.call_strings(), ElementsAre("close#1 ASRL1::INSTR", "close#2 USB0::INSTR failed"));
    EXPECT_THAT(log.lines(), IsEmpty());
    // A session whose close failed counts as gone too; it is not kept for another try.
    EXPECT_EQ(lab.live_sessions(), 0u);
    EXPECT_EQ(visa.find_connected_resources_list(), devices);

    ASSERT_TRUE(visa.execute_write_command("A1", "OUT 1"));
    // The calls were cleared before the clearing of the cache, so this one search belongs to the
    // command just sent. A1 had been cached and needed none before.
    EXPECT_EQ(lab.count(Call::Kind::find), 1u);  // searched again
}

// Unlike clearing, closing reports a failed close at ERROR. The two share the rest: both sessions
// go, the next command searches again and the device list stays.
TEST_F(AgentVisaTest, CloseClosesInCacheOrderLogsFailuresAndEmptiesTheCaches) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1"), instrument("USB0::INSTR", "B2")});
    ASSERT_TRUE(visa.execute_write_command("B2", "OUT 1"));
    const std::vector<ResourceInfo> devices = visa.find_connected_resources_list();
    // The failure is put on the first session in cache order, so that the close of the second
    // proves that the loop goes on after an error.
    lab.update("ASRL1::INSTR", [](Instrument& i) { i.close_fails = true; });
    lab.clear_calls();
    log.clear();

    visa.close_connected_resources();
    EXPECT_THAT(lab.call_strings(), ElementsAre("close#1 ASRL1::INSTR failed", "close#2 USB0::INSTR"));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR - close_resource_quiet - Error occurred. close resource failed. "
                                         "VisaIOError: VI_ERROR_CLOSING_FAILED (-1073807338): Unable to deallocate "
                                         "the session."));
    EXPECT_EQ(lab.live_sessions(), 0u);
    EXPECT_EQ(visa.find_connected_resources_list(), devices);

    ASSERT_TRUE(visa.execute_write_command("B2", "OUT 1"));
    EXPECT_EQ(lab.count(Call::Kind::find), 1u);  // searched again
    lab.clear_calls();
    visa.collect_resources();
    // Had the names not been cached again, this collection would have opened both resources.
    EXPECT_EQ(lab.count(Call::Kind::open), 0u);  // names cached again by that search
}

// The registry is destroyed while the lab is still there to count. The reference `visa` is
// dangling after the reset and is not used again.
TEST_F(AgentVisaTest, DestructionClosesTheCachedSessions) {
    AgentVisa& visa = start({instrument("ASRL1::INSTR", "A1")});
    ASSERT_TRUE(visa.execute_write_command("A1", "OUT 1"));
    EXPECT_EQ(lab.live_sessions(), 1u);
    registry.reset();
    EXPECT_EQ(lab.live_sessions(), 0u);
}

// Stands outside the fixture because it needs a factory that fails instead of the lab's. The
// capture is set up before the construction, so a record written by the constructor would be seen.
TEST(AgentVisaConstruction, ResourceManagerFailureGoesToTheCallerUnlogged) {
    LogCapture log(agent_log::channels().agentvisa);
    // The return type has to be spelled out: the body only throws, so it would otherwise be
    // deduced as void and not fit a factory of resource managers.
    const auto no_library = []() -> std::unique_ptr<visa::ResourceManager> {
        throw visa::Error(visa::status::VI_ERROR_LIBRARY_NFOUND, "no VISA library");
    };
    // The braces matter: with parentheses the statement would declare a variable called no_library
    // instead of constructing a registry from it.
    EXPECT_THROW(AgentVisa{no_library}, visa::Error);
    EXPECT_THAT(log.lines(), IsEmpty());
}

// ---- pure formats --------------------------------------------------------------------------

TEST(CreateCommand, JoinsTwoNonEmptyTextsWithOneBlank) {
    // Text can be absent, so the table can tell "no parameters" from "empty parameters"; for a
    // non-empty command both leave it unchanged.
    struct Case {
        Text command, params, expected;
    };
    // The blank is added without looking at those already there: "VOLT " and " 5" give three in a
    // row. The command decides the outcome: if it is empty or absent the result is the same, and
    // the parameters are dropped.
    const Case cases[] = {
        {"VOLT", "5", "VOLT 5"},     {"VOLT ", " 5", "VOLT   5"}, {"OUTP", "", "OUTP"},
        {"OUTP", std::nullopt, "OUTP"}, {"", "5", ""},           {std::nullopt, "5", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AgentVisa::create_command(c.command, c.params), c.expected)
            << c.command.value_or("<absent>") << " + " << c.params.value_or("<absent>");
}

// The format follows Python's repr of a list of dictionaries. These literal texts are what anchors
// the log expectations that call the renderer themselves.
TEST(RenderResourceList, QuotesEachFieldAndEscapesWhatIsNotPrintable) {
    struct Case {
        std::vector<ResourceInfo> list;
        std::string expected;
    };
    // A field with an apostrophe is put in double quotes instead of having it escaped. The raw
    // strings hold the escapes as visible characters: a tab becomes a backslash and a 't', the
    // bytes 0x01 and 0x7f become \x01 and \x7f, and a backslash is doubled. The two bytes of the
    // UTF-8 micro sign are printable text and pass through as they are.
    const Case cases[] = {
        {{}, "[]"},
        {{{"ACME", "PS-1", "A123"}}, "[{'maker': 'ACME', 'model': 'PS-1', 'serialNumber': 'A123'}]"},
        {{{"A", "B", "C"}, {"", " D", "E "}},
         "[{'maker': 'A', 'model': 'B', 'serialNumber': 'C'}, {'maker': '', 'model': ' D', 'serialNumber': 'E '}]"},
        {{{"it's", "C:\\x", "A1\r\n"}}, R"([{'maker': "it's", 'model': 'C:\\x', 'serialNumber': 'A1\r\n'}])"},
        {{{"\t", "\x01\x7f", "\xc2\xb5"}}, R"([{'maker': '\t', 'model': '\x01\x7f', 'serialNumber': 'µ'}])"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_resource_list(c.list), c.expected);
}

}  // namespace
