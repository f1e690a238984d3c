// SPDX-License-Identifier: Apache-2.0
// velkctl as a process: its answers and exit statuses against a running
// agent and with none.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

#include "agent_test_support.h"
#include "protocol/agent_vocabulary.h"
#include "lumo_json/lumo_json.h"

using namespace velk::test;
using velk::json;

namespace {

// The policy most tests here load into the agent. The services in the route section all differ, so
// an answer shows which entry was chosen. The intervals include a negative one (-5) and a zero to
// show that velkctl prints them unchanged. "msg-none" has a null dictionary but a real interval,
// which gives the "answered without dictionary" ending. The expire section names just "msg-1", so
// other GUIDs fall back to its default there. Changing an entry means changing the rows that quote
// its values.
const char* const velkctl_policy = R"({
  "route": {
    "default":  { "dictionary": { "service": "default" }, "callbackInterval": 300 },
    "chats":    { "chat-A": { "dictionary": { "service": "chat-A", "flags": 4 }, "callbackInterval": 60 } },
    "messages": { "msg-1":  { "dictionary": { "service": "msg-1" }, "callbackInterval": -5 },
                  "":       { "dictionary": { "service": "empty GUID" }, "callbackInterval": 1 },
                  "msg-none": { "dictionary": null, "callbackInterval": 9 },
                  "-m1":    { "dictionary": { "service": "dash GUID" }, "callbackInterval": 2 } }
  },
  "expire": {
    "default":  { "dictionary": { "state": 0 }, "callbackInterval": 3600 },
    "messages": { "msg-1":  { "dictionary": { "state": 2, "delete": true }, "callbackInterval": 0 } }
  }
})";

// Runs velkctl to its end and hands back exit status and both streams; hang_guard_seconds bounds
// the wait. Since it returns after velkctl is done, a test that must act while the request is
// pending uses VelkctlEnding::run instead.
run_result velkctl(const std::string& dir, const std::vector<std::string>& args) {
    return run_program(command_line(VELKCTL_EXE, args), output_files_in(dir), hang_guard_seconds);
}

}  // namespace

class Velkctl : public agent_test {};

// One agent serves the whole table, so the rows share its state and must not depend on request
// counts.
TEST_F(Velkctl, JsonAnswersForEachCommandForm) {
    start_agent({"--policy", write_policy("policy.json", velkctl_policy)});
    // A row: the words after the program name, then the three members the printed JSON object must
    // hold.
    struct asked {
        std::vector<std::string> args;
        const char* command;
        json dictionary;
        int64_t interval;
    };
    // The rows fix the order of lookup: GUID, then chat, then default. The third gives both
    // "msg-1" and "chat-A" and expects -5, not 60. An empty GUID counts as given: it finds the ""
    // entry with interval 1 instead of the default's 300. The error numbers do not change which
    // entry answers.
    const asked cases[] = {
        {{"route"}, "route", {{"service", "default"}}, 300},
        {{"route", "--chat", "chat-A"}, "route", {{"service", "chat-A"}, {"flags", 4}}, 60},
        {{"route", "--guid", "msg-1", "--chat", "chat-A", "--error", "0xFFFFFFFF"}, "route", {{"service", "msg-1"}}, -5},
        {{"route", "--guid", ""}, "route", {{"service", "empty GUID"}}, 1},
        {{"route", "--error", "7"}, "route", {{"service", "default"}}, 300},
        {{"expire"}, "expire", {{"state", 0}}, 3600},
        {{"expire", "--guid", "msg-1"}, "expire", {{"state", 2}, {"delete", true}}, 0},
    };
    for (const asked& c : cases) {
        // The row is const, so its words are copied before --json goes on the end. Here the option
        // follows the command; the failure tests below put it first.
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        // Names the failing row by its arguments, since all rows run inside one test.
        SCOPED_TRACE(json(args).dump());
        const run_result result = velkctl(dir(), args);
        // Must hold before the output is parsed as an answer. ASSERT leaves the test function, so
        // a failing row also ends the loop and later rows are not tried.
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        const json printed = json::parse(result.output);
        EXPECT_EQ(printed["command"], c.command);
        EXPECT_EQ(printed["dictionary"], c.dictionary);
        EXPECT_EQ(printed["callbackInterval"], c.interval);
    }
}

// Compares the whole text, so the two-space indent, the final newline and the order of the keys
// all count: "service" comes before "flags", as in the policy. The heading differs by command,
// "routing dictionary" for route and "expire-state dictionary" for expire.
TEST_F(Velkctl, TextAnswerShowsDictionaryAndInterval) {
    start_agent({"--policy", write_policy("policy.json", velkctl_policy)});
    const run_result route = velkctl(dir(), {"route", "--chat", "chat-A"});
    ASSERT_EQ(route.exit_code, 0) << route.errors;
    EXPECT_EQ(route.output, "routing dictionary:\n{\n  \"service\": \"chat-A\",\n  \"flags\": 4\n}\ncallback interval: 60\n");
    const run_result expire = velkctl(dir(), {"expire"});
    ASSERT_EQ(expire.exit_code, 0) << expire.errors;
    EXPECT_EQ(expire.output, "expire-state dictionary:\n{\n  \"state\": 0\n}\ncallback interval: 3600\n");
}

// Asks the same question twice with -v as the one difference. The extra lines must land on
// standard error and leave standard output identical, so a caller reading the answer is not
// disturbed by them.
TEST_F(Velkctl, VerboseShowsTheLibrarysLogLines) {
    start_agent();
    const run_result quiet = velkctl(dir(), {"route", "--guid", "g"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.errors;
    const run_result verbose = velkctl(dir(), {"-v", "route", "--guid", "g"});
    ASSERT_EQ(verbose.exit_code, 0) << verbose.errors;
    // Without -v a successful request leaves standard error completely empty. The library's
    // connecting message is therefore hidden by default, not absent.
    EXPECT_EQ(quiet.errors, "");
    EXPECT_NE(verbose.errors.find("Connecting to message services agent"), std::string::npos) << verbose.errors;
    EXPECT_EQ(verbose.output, quiet.output);
}

// How a request can end, each as velkctl reports it: one exit status and one
// line on standard error, and nothing else there unless -v asks for the
// library's lines.
struct ending_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // Makes the situation; may start an agent.
    std::function<void(class VelkctlEnding&)> arrange;
    // The command must be the first word: the JSON test reads args[0] as the expected "command"
    // member. Options such as --json and -q are inserted in front by the tests, not written here.
    std::vector<std::string> args;
    int exit_code;
    // The "outcome" member of the JSON failure object. The plain text form does not show it, so
    // the text test leaves it unchecked.
    const char* outcome;
    // The line without "velkctl: "; "@SOCKET@" stands for the socket path.
    std::string line;
    // Runs while velkctl does (for an agent that must go away meanwhile).
    std::function<void(class VelkctlEnding&)> meanwhile = nullptr;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const ending_case& c, std::ostream* out) { *out << c.name; }

// Every test here goes the same way: arrange the situation, run velkctl with the row's words,
// compare the result. ending_case merely names this class in its function types, which is why the
// lambdas that use its members stand after this definition. They are not members themselves, so
// whatever they call has to be public.
class VelkctlEnding : public agent_test, public ::testing::WithParamInterface<ending_case> {
public:
    // For the cases' arrangements.
    using agent_test::socket_exists;
    using agent_test::socket_path;
    using agent_test::start_agent;
    using agent_test::write_policy;

    // velk_test_agent (the integration tests' stand-in) with `args`, once it
    // listens; its standard output says "got COMMAND" for each request.
    void start_test_agent(const std::vector<std::string>& args) {
        // Kept in a member so that the process outlives this function and is still there when
        // velkctl asks.
        test_agent_ = std::make_unique<child_process>(command_line(VELK_TEST_AGENT_PATH, args), piped_output());
        ASSERT_EQ(test_agent_->read_line(hang_guard_seconds), "ready");
    }

    // A stand-in that frames by hand and answers each request with the
    // reply body its GUID spells in hex (lumo_test_peer hex-replies).
    void start_hex_agent() {
        // The service name tells the peer where to serve, so that velkctl finds it in place of the
        // real agent.
        test_agent_ = std::make_unique<child_process>(
            command_line(LUMO_TEST_PEER_PATH, {"hex-replies", VelkMessageServicesAgentServiceName}), piped_output());
        // Same handshake as in start_test_agent: no request may be sent before this line has been
        // read.
        ASSERT_EQ(test_agent_->read_line(hang_guard_seconds), "ready");
    }

    // Null in cases that use the real agent or none. Public because the "meanwhile" step of
    // AgentKilledWhileAsked reads its output and kills it.
    std::unique_ptr<child_process> test_agent_;

protected:
    void TearDown() override {
        test_agent_.reset();
        agent_test::TearDown();
    }

    // Like velkctl(), but split into start and wait so that the row's "meanwhile" step can act on
    // a request that is still open. All three tests go through here, so that step runs in each of
    // them.
    run_result run(const std::vector<std::string>& args) {
        const ending_case& c = GetParam();
        child_process ctl(command_line(VELKCTL_EXE, args), output_files_in(dir()));
        // Has to stand between start and wait. After the wait it would come too late: velkctl
        // would already have ended without the agent going away.
        if (c.meanwhile) c.meanwhile(*this);
        run_result result;
        // No exit within the guard time becomes -1. No row expects that number, so a hanging
        // velkctl shows up as a wrong exit status.
        result.exit_code = ctl.wait_exit(hang_guard_seconds).value_or(-1);
        result.output = ctl.output();
        result.errors = ctl.errors();
        return result;
    }

    // The socket path is known once the fixture runs, not when the table is built, so rows carry a
    // placeholder that is filled in here. A line with no placeholder comes back as it is.
    std::string expected_line() const {
        std::string line = GetParam().line;
        const size_t at = line.find("@SOCKET@");
        // 8 is the length of "@SOCKET@". One occurrence is replaced, so a row's line may name the
        // path once at most.
        if (at != std::string::npos) line.replace(at, 8, socket_path());
        return line;
    }
};

TEST_P(VelkctlEnding, ExitStatusAndOneLine) {
    const ending_case& c = GetParam();
    // An ASSERT that fails inside the arrangement returns from the lambda, not from this test. The
    // checks below then still run, and the first failure reported is the one to read.
    c.arrange(*this);
    const run_result text = run(c.args);
    EXPECT_EQ(text.exit_code, c.exit_code);
    EXPECT_EQ(text.output, "");
    // Equality with the full stream proves that there is one line and nothing more, neither a
    // library warning before it nor advice after it.
    EXPECT_EQ(text.errors, "velkctl: " + expected_line() + "\n");
}

// The failure object goes to standard output while the text line still goes to standard error, so
// --json adds to the report and does not replace it.
TEST_P(VelkctlEnding, JsonPrintsTheFailureObjectToo) {
    const ending_case& c = GetParam();
    c.arrange(*this);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const run_result result = run(args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.errors, "velkctl: " + expected_line() + "\n");
    // Stops here on empty output, so the parser is not given an empty document.
    ASSERT_FALSE(result.output.empty());
    const json printed = json::parse(result.output);
    // Compares the whole object, so an extra member fails as well as a missing one. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(printed, (json{{"command", c.args[0]},
                             {"outcome", c.outcome},
                             {"message", expected_line()},
                             {"exitStatus", c.exit_code}}));
}

// -q: the same exit status, and nothing on either stream.
TEST_P(VelkctlEnding, QuietGivesTheExitStatusAlone) {
    const ending_case& c = GetParam();
    c.arrange(*this);
    std::vector<std::string> args = c.args;
    // Inserted before the command; the row's own words keep their order.
    args.insert(args.begin(), "-q");
    const run_result result = run(args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
}

// Nobody serves the socket: the platform's cause, and the advice to start
// the agent, which replaces a stale socket.
const char* const kNoAgentLine =
    "no agent: no socket at @SOCKET@; start VelkMessageServicesAgent, or its socket unit: systemctl --user start "
    "velkmessageservices-agent.socket";
// Differs from the line above in what is at the path: here a socket file exists but no process
// listens on it. Status and outcome are the same for both, 3 and "no agent".
const char* const kStaleSocketLine =
    "no agent: nothing listening at @SOCKET@, a stale socket; start VelkMessageServicesAgent, or its socket unit: "
    "systemctl --user start velkmessageservices-agent.socket";
// Something else in the way: an agent that starts could not listen there
// either, so no advice.
const char* const kNotASocketLine = "cannot reach VelkMessageServicesAgent: @SOCKET@ is not a socket";

// Declared ahead because two rows of the table name it; the body follows the table.
void put_a_file_at_the_socket_path(VelkctlEnding& t);

// Each row runs once under each of the three tests, and its arrangement is made anew each time.
// Statuses 3 to 7 separate no agent, agent gone, timeout, error reply and missing dictionary. For
// the timeout the agent is stopped with SIGSTOP, not killed: its listening socket stays open, so
// velkctl can connect but gets no answer within its 0.3 s.
INSTANTIATE_TEST_SUITE_P(
    Situations, VelkctlEnding,
    ::testing::Values(
        ending_case{"NoAgent", [](VelkctlEnding&) {}, {"route"}, 3, "no agent", kNoAgentLine},
        ending_case{"NoAgentForStatus", [](VelkctlEnding&) {}, {"status"}, 3, "no agent", kNoAgentLine},
        ending_case{"StaleSocketOfAKilledAgent",
                    [](VelkctlEnding& t) {
                        // Holds the agent by reference, as the fixture keeps the process.
                        child_process& agent = t.start_agent();
                        // SIGKILL cannot be caught, so the agent gets no chance to remove its
                        // socket file. A signal it could handle might leave nothing at the path,
                        // and the row would turn into the NoAgent case.
                        agent.send_signal(SIGKILL);
                        // Until the process has ended its socket may still accept a connection, so
                        // velkctl must not start earlier.
                        ASSERT_TRUE(agent.wait_exit(hang_guard_seconds));
                        // Checks the premise of the row: the file is still there although its
                        // owner is dead.
                        ASSERT_TRUE(t.socket_exists());
                    },
                    {"expire"}, 3, "no agent", kStaleSocketLine},
        ending_case{"RegularFileAtTheSocketPath", put_a_file_at_the_socket_path, {"route", "--guid", "g"}, 3,
                    "no agent", kNotASocketLine},
        ending_case{"RegularFileAtTheSocketPathForStatus", put_a_file_at_the_socket_path, {"status"}, 3, "no agent",
                    kNotASocketLine},
        ending_case{"AnsweredWithoutDictionary",
                    [](VelkctlEnding& t) {
                        // "msg-none" in this policy has a null dictionary and interval 9, the
                        // number quoted in the expected line.
                        t.start_agent({"--policy", t.write_policy("policy.json", velkctl_policy)});
                    },
                    {"route", "--guid", "msg-none"}, 7, "answered without dictionary",
                    "VelkMessageServicesAgent answered without a routing dictionary (callback interval 9)"},
        ending_case{"Refused",
                    [](VelkctlEnding& t) { t.start_test_agent({"--refuse=unknown command"}); },
                    {"expire", "--guid", "m"}, 6, "error reply",
                    "VelkMessageServicesAgent refused the request: unknown command"},
        // A reply body holding {"v": <a msgpack timestamp>}: a value the
        // platform has no type for.
        ending_case{"UnreadableReply", [](VelkctlEnding& t) { t.start_hex_agent(); },
                    {"route", "--guid", "81a176d6ff00000001"}, 6, "error reply",
                    "an error came in place of the answer: malformed reply: a timestamp (ext type -1) cannot be "
                    "held at byte 3"},
        ending_case{"TimedOutAtAStoppedAgent",
                    [](VelkctlEnding& t) { t.start_agent().send_signal(SIGSTOP); },
                    {"route", "--timeout", "0.3"}, 5, "timed out",
                    "no answer from VelkMessageServicesAgent within 0.3 s"},
        ending_case{"AgentKilledWhileAsked",
                    [](VelkctlEnding& t) { t.start_test_agent({"--silent"}); },
                    {"route", "--chat", "c"}, 4, "agent went away",
                    "VelkMessageServicesAgent went away before it answered",
                    [](VelkctlEnding& t) {
                        // Proves that the request has arrived before the agent is killed. Killed
                        // any sooner, velkctl might fail to connect and end with status 3 instead
                        // of 4.
                        ASSERT_EQ(t.test_agent_->read_line(hang_guard_seconds), "got route");
                        t.test_agent_->kill_now();
                    }}),
    [](const ::testing::TestParamInfo<ending_case>& info) { return std::string(info.param.name); });

void put_a_file_at_the_socket_path(VelkctlEnding& t) {
    // The content does not matter; what counts is that the path holds a regular file.
    write_file(t.socket_path(), "not a socket\n");
    // Confirms that something is at the path, so that velkctl meets the wrong kind of file and not
    // a missing one.
    ASSERT_TRUE(t.socket_exists());
}

// No agent is started, so both reports are about a missing socket: the library's warning, shown
// because of -v, and then velkctl's own line.
TEST_F(Velkctl, VerboseAddsTheLibrarysWarningBeforeTheLine) {
    const run_result result = velkctl(dir(), {"-v", "route"});
    EXPECT_EQ(result.exit_code, 3);
    const size_t warning = result.errors.find("Unable to connect to message services agent");
    const size_t line = result.errors.find("velkctl: no agent: no socket at " + socket_path());
    EXPECT_NE(warning, std::string::npos) << result.errors;
    // Needed besides the comparison below: npos is the largest size_t, so a missing line would
    // still satisfy "warning < line".
    EXPECT_NE(line, std::string::npos) << result.errors;
    EXPECT_LT(warning, line);
}

// --socket names the service directory in place of LUMO_SERVICE_DIR: the
// agent is reached there, and a missing one is named with that path.
TEST_F(Velkctl, SocketOptionTakesThePlaceOfTheServiceDirectory) {
    start_agent();
    child_options elsewhere = output_files_in(dir());
    // Points the service directory at a place that does not exist. A successful answer can then
    // come from nowhere but the path given with --socket.
    elsewhere.environment.push_back("LUMO_SERVICE_DIR=" + dir() + "/elsewhere");
    const run_result found =
        run_program(command_line(VELKCTL_EXE, {"--json", "--socket", socket_path(), "expire"}), elsewhere,
                    hang_guard_seconds);
    ASSERT_EQ(found.exit_code, 0) << found.errors;
    // The interval from the agent's built-in policy, as no --policy was passed.
    EXPECT_EQ(json::parse(found.output)["callbackInterval"], 3600);

    // Ends in the service name because --socket refuses a path with any other ending; see the last
    // row of VelkctlUsage.
    const std::string missing = dir() + "/elsewhere/" + VelkMessageServicesAgentServiceName;
    const run_result none = velkctl(dir(), {"route", "--socket", missing});
    EXPECT_EQ(none.exit_code, 3);
    EXPECT_EQ(none.errors.rfind("velkctl: no agent: no socket at " + missing + " ", 0), 0u) << none.errors;
    // Looking created nothing.
    EXPECT_FALSE(std::filesystem::exists(dir() + "/elsewhere"));
}

TEST_F(Velkctl, StatusPrintsTheAgentsStatusDictionary) {
    child_process& agent = start_agent();
    // Gives the agent one request to count, so that the summary below has a number other than zero
    // to show.
    ASSERT_EQ(velkctl(dir(), {"route"}).exit_code, 0);
    const run_result text = velkctl(dir(), {"status"});
    ASSERT_EQ(text.exit_code, 0) << text.errors;
    EXPECT_EQ(text.errors, "");
    // A short summary: the agent's own version and pid, and the route asked
    // before, answered.
    EXPECT_EQ(text.output.rfind("VelkMessageServicesAgent " VELK_VERSION ", pid " + std::to_string(agent.pid()) +
                                    ", up ",
                                0),
              0u)
        << text.output;
    // The status request being answered does not count itself, hence "0 status" here. The JSON
    // request further down sees this one and expects 1.
    EXPECT_NE(text.output.find("\nrequests: 1 route, 0 expire, 0 status, 0 refused\n"), std::string::npos)
        << text.output;
    // The single answered outcome is the route request; the status request does not appear among
    // the outcomes.
    EXPECT_NE(text.output.find("\noutcomes: 1 answered, 0 without dictionary, 0 error replies\n"), std::string::npos)
        << text.output;
    // Stops at "p50 " because the measured time that follows differs from run to run.
    EXPECT_NE(text.output.find("\nanswer times, last minute: route 1 (p50 "), std::string::npos) << text.output;
    // Started without --policy, so the agent reports its built-in one. The load time is left out
    // of the comparison.
    EXPECT_NE(text.output.find("\npolicy: built-in, loaded "), std::string::npos) << text.output;

    const run_result as_json = velkctl(dir(), {"--json", "status"});
    ASSERT_EQ(as_json.exit_code, 0) << as_json.errors;
    const json printed = json::parse(as_json.output);
    // The object holds the command and the status dictionary and no other member, unlike a
    // failure, which also has an outcome, a message and an exit status.
    EXPECT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed["command"], "status");
    EXPECT_EQ(printed["status"][velk::protocol::kStatusPidKey], agent.pid());
    // The status request asked before this one.
    EXPECT_EQ(printed["status"][velk::protocol::kStatusRequestsKey][velk::protocol::kStatusCommand], 1);
}

// velkctl's option conventions, each row a command line against an agent on
// velkctl_policy: its exit status and what it prints on each stream.
enum class shown { whole, start, within };

// The default for errors_is makes a row that ends in "" demand a silent standard error. Rows
// expecting a usage error ask for shown::start, which leaves what follows the first line
// unchecked.
struct option_row {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string output;  // standard output: the whole of it, its start, or a part
    shown output_is;
    std::string errors;  // standard error, likewise
    shown errors_is = shown::whole;
};

void PrintTo(const option_row& row, std::ostream* out) { *out << row.name; }

// An empty expected text must be paired with shown::whole: every string starts with and contains
// the empty one, so the other two modes would then check nothing.
void expect_shown(const std::string& actual, const std::string& expected, shown how, const char* stream) {
    switch (how) {
        case shown::whole: EXPECT_EQ(actual, expected) << stream; break;
        // substr() stops at the end of the string, so output shorter than expected fails the
        // comparison instead of throwing.
        case shown::start: EXPECT_EQ(actual.substr(0, expected.size()), expected) << stream << ":\n" << actual; break;
        case shown::within: EXPECT_NE(actual.find(expected), std::string::npos) << stream << ":\n" << actual; break;
    }
}

class VelkctlOptions : public agent_test, public ::testing::WithParamInterface<option_row> {};

TEST_P(VelkctlOptions, ExitStatusAndStreams) {
    const option_row& row = GetParam();
    // Each row gets a fresh agent. StatusSummaryCountsRequests depends on that: its four zeros
    // hold because nothing was asked before. Rows that are refused for their usage start an agent
    // too, which shows that the refusal does not come from a missing one.
    start_agent({"--policy", write_policy("policy.json", velkctl_policy)});
    const run_result result = velkctl(dir(), row.args);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.errors;
    expect_shown(result.output, row.output, row.output_is, "standard output");
    expect_shown(result.errors, row.errors, row.errors_is, "standard error");
}

// The compact form: no spaces, one line, one newline at the end. Both --json and --json=short are
// compared with it, so the two must stay the same.
const char* const kChatAShort = R"({"command":"route","dictionary":{"service":"chat-A","flags":4},"callbackInterval":60})"
                                "\n";
const char* const kWithoutDictionary =
    "VelkMessageServicesAgent answered without a routing dictionary (callback interval 9)";

// Read the rows against velkctl_policy. The GUID "-m1" has its own route entry, so route prints
// interval 2; the expire section has none, so the same GUID there prints the default's 3600. That
// pair also covers the two spellings, with a space and with '='. A usage error gives status 2 and
// leaves standard output empty, whereas a missing dictionary gives 7.
INSTANTIATE_TEST_SUITE_P(
    Rows, VelkctlOptions,
    ::testing::Values(
        // --json[=short|pretty]: one line unless pretty; the value only after '='.
        option_row{"JsonIsShort", {"--json", "route", "--chat", "chat-A"}, 0, kChatAShort, shown::whole, ""},
        option_row{"JsonShort", {"route", "--chat", "chat-A", "--json=short"}, 0, kChatAShort, shown::whole, ""},
        option_row{"JsonPretty",
                   {"--json=pretty", "route", "--chat", "chat-A"},
                   0,
                   "{\n  \"command\": \"route\",\n  \"dictionary\": {\n    \"service\": \"chat-A\",\n    \"flags\": 4\n"
                   "  },\n  \"callbackInterval\": 60\n}\n",
                   shown::whole,
                   ""},
        option_row{"JsonPrettyFailure",
                   {"--json=pretty", "route", "--guid", "msg-none"},
                   7,
                   "{\n  \"command\": \"route\",\n  \"outcome\": \"answered without dictionary\",\n  \"message\": \"" +
                       std::string(kWithoutDictionary) + "\",\n  \"exitStatus\": 7\n}\n",
                   shown::whole,
                   "velkctl: " + std::string(kWithoutDictionary) + "\n"},
        option_row{"JsonPrettyStatusIsTheWhole",
                   {"--json=pretty", "status"},
                   0,
                   "{\n  \"command\": \"status\",\n  \"status\": {\n    \"version\": \"" VELK_VERSION "\",\n",
                   shown::start,
                   ""},
        option_row{"JsonUnknownForm", {"--json=wide", "route"}, 2, "", shown::whole,
                   "velkctl: --json takes short or pretty, not \"wide\"\n", shown::start},
        option_row{"JsonEmptyForm", {"--json=", "route"}, 2, "", shown::whole,
                   "velkctl: --json takes short or pretty, not \"\"\n", shown::start},
        option_row{"JsonTakesNoNextWord", {"--json", "pretty", "route"}, 2, "", shown::whole,
                   "velkctl: unknown argument \"pretty\"\n", shown::start},
        // -q: the exit status alone, and only where it means that.
        option_row{"QuietAnswer", {"-q", "route", "--chat", "chat-A"}, 0, "", shown::whole, ""},
        option_row{"QuietLongForm", {"expire", "--quiet"}, 0, "", shown::whole, ""},
        option_row{"QuietFailure", {"-q", "route", "--guid", "msg-none"}, 7, "", shown::whole, ""},
        option_row{"QuietStatus", {"-q", "status"}, 0, "", shown::whole, ""},
        option_row{"QuietWithJson", {"-q", "--json", "route"}, 2, "", shown::whole,
                   "velkctl: -q prints nothing, so it cannot go with --json\n", shown::start},
        option_row{"QuietWithVerbose", {"-q", "-v", "route"}, 2, "", shown::whole,
                   "velkctl: -q prints nothing, so it cannot go with -v\n", shown::start},
        option_row{"QuietMonitor", {"monitor", "-q"}, 2, "", shown::whole,
                   "velkctl: monitor prints the agent's traffic, so it cannot go with -q\n", shown::start},
        // "--" ends the options; a GUID that starts with '-' is a value all the same.
        option_row{"DoubleDashBeforeTheCommand", {"--json", "--", "route"}, 0,
                   R"({"command":"route","dictionary":{"service":"default"},"callbackInterval":300})"
                   "\n",
                   shown::whole, ""},
        option_row{"DoubleDashEndsOptions", {"route", "--", "--guid", "msg-1"}, 2, "", shown::whole,
                   "velkctl: unknown argument \"--guid\"\n", shown::start},
        option_row{"DoubleDashMakesHelpAWord", {"--", "--help"}, 2, "", shown::whole,
                   "velkctl: unknown argument \"--help\"\n", shown::start},
        option_row{"GuidStartingWithADash", {"--json", "route", "--guid", "-m1"}, 0,
                   R"({"command":"route","dictionary":{"service":"dash GUID"},"callbackInterval":2})"
                   "\n",
                   shown::whole, ""},
        option_row{"GuidStartingWithADashAfterEquals", {"--json", "expire", "--guid=-m1"}, 0,
                   R"({"command":"expire","dictionary":{"state":0},"callbackInterval":3600})"
                   "\n",
                   shown::whole, ""},
        // status: a short summary as text.
        option_row{"StatusSummary", {"status"}, 0, "VelkMessageServicesAgent " VELK_VERSION ", pid ", shown::start,
                   ""},
        option_row{"StatusSummaryCountsRequests", {"status"}, 0, "\nrequests: 0 route, 0 expire, 0 status, 0 refused\n",
                   shown::within, ""},
        // monitor --timeout: stop after that long, with status 0.
        option_row{"MonitorStopsAfterTheTimeout", {"monitor", "--timeout", "0.3"}, 0, "", shown::whole, ""},
        // --version as the GNU coding standards ask.
        option_row{"Version",
                   {"--version"},
                   0,
                   "velkctl (VelkMessageServices) " VELK_VERSION "\nCopyright (C) " VELK_COPYRIGHT
                   "\nLicense Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n"
                   "This is free software: you are free to change and redistribute it.\n"
                   "There is NO WARRANTY, to the extent permitted by law.\n",
                   shown::whole,
                   ""}),
    [](const ::testing::TestParamInfo<option_row>& info) { return std::string(info.param.name); });

// Checks made on the command line alone. The test body starts no agent, so a status of 2 here
// means that the words were refused before any answer was needed.
class VelkctlUsage : public agent_test, public ::testing::WithParamInterface<command_line_case> {};

TEST_P(VelkctlUsage, ExitStatusAndText) { expect_exit_status_and_text(velkctl(dir(), GetParam().args), GetParam()); }

// A case checks one piece of text, so --help appears several times, once for each part of the help
// that must be there. 4294967296 is 2 to the power of 32, one more than a 32-bit number can hold,
// while 0xFFFFFFFF is accepted in the table at the top. In "chat-\xc3" the last byte opens a
// two-byte sequence that never ends, so good text before it does not save the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, VelkctlUsage,
    ::testing::Values(command_line_case{{"--help"}, 0, "velkctl route --guid 6F1C2A9E-0B7D --chat chat-42 --error 0"},
                      command_line_case{{"--help"}, 0, "velkctl expire --guid 6F1C2A9E-0B7D"},
                      command_line_case{{"--version"}, 0, "velkctl (VelkMessageServices) " VELK_VERSION "\n"},
                      command_line_case{{}, 2, "no command given"},
                      command_line_case{{"reroute"}, 2, "unknown argument \"reroute\""},
                      command_line_case{{"route", "--error", "4294967296"}, 2,
                                        "--error needs an unsigned 32-bit number"},
                      command_line_case{{"route", "--error", "-1"}, 2, "--error needs an unsigned 32-bit number"},
                      command_line_case{{"route", "--guid"}, 2, "--guid needs a value"},
                      command_line_case{{"expire", "--chat", "c"}, 2, "expire takes only --guid"},
                      command_line_case{{"route", "--timeout", "0"}, 2, "--timeout needs a positive number"},
                      command_line_case{{"--help"}, 0, "  3  no agent"},
                      command_line_case{{"--help"}, 0, "--socket PATH"},
                      // The message service carries only UTF-8: such a GUID is the caller's mistake.
                      command_line_case{{"route", "--guid", "\xff\xfe"}, 2, "--guid needs UTF-8 text"},
                      command_line_case{{"route", "--chat", "chat-\xc3"}, 2, "--chat needs UTF-8 text"},
                      command_line_case{{"expire", "--guid", "\xed\xa0\x80"}, 2, "--guid needs UTF-8 text"},
                      command_line_case{{"status", "--guid", "g"}, 2, "status takes no --guid"},
                      command_line_case{{"route", "--socket", "/tmp/agent.sock"}, 2,
                                        "--socket needs a path ending in /org.velk.velkmessageservices."
                                        "VelkMessageServicesAgent"}));
