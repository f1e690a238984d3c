// SPDX-License-Identifier: Apache-2.0
// VelkMessageServicesAgent as a process: its answers over the real socket,
// its policy errors, reload, refused requests, stopping, socket
// activation, idle exit, status requests, policy checks, the default policy
// file and the service directory option.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "built_in_policy.h"
#include "lumo_json/lumo_json.h"

using namespace velk::test;
using velk::json;
using velk::lumo_to_json;

namespace {

// Answers told apart by a "level" entry and by their intervals.
const char* const level_policy = R"({
  "route": {
    "default":  { "dictionary": { "level": "route default" }, "callbackInterval": 300 },
    "chats":    { "chat-A": { "dictionary": { "level": "chat-A" }, "callbackInterval": 60 } },
    "messages": { "msg-1":  { "dictionary": { "level": "msg-1", "hops": [1, 2] }, "callbackInterval": -1 } }
  },
  "expire": {
    "default":  { "dictionary": { "level": "expire default" }, "callbackInterval": 3600 },
    "messages": { "msg-1":  { "dictionary": { "level": "expire msg-1" }, "callbackInterval": 9007199254740993 } }
  }
})";

// Both sections answer "reloaded", with intervals 7 and 8 that appear nowhere in level_policy, so
// one answer shows which policy served it and which section it came from. With no "chats" or
// "messages" entries, each request falls to a default.
const char* const other_policy = R"({
  "route":  { "default": { "dictionary": { "level": "reloaded" }, "callbackInterval": 7 } },
  "expire": { "default": { "dictionary": { "level": "reloaded" }, "callbackInterval": 8 } }
})";

// A route or expire request as the library builds it; null texts left out.
lumo_ref library_request(const char* command, const char* guid, const char* chat) {
    lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_string(request.get(), "command", command);
    // Wrapping the command in std::string makes == compare the characters; two const char* would
    // be compared by address. A route request carries an integer "error" of 0, an expire request
    // carries none.
    if (std::string(command) == "route") lumo_dictionary_set_int64(request.get(), "error", 0);
    if (guid) lumo_dictionary_set_string(request.get(), "GUID", guid);
    if (chat) lumo_dictionary_set_string(request.get(), "chatGUID", chat);
    return request;
}

// Whatever is not "route" gets the expire key, so a mistyped command shows up as a missing
// dictionary in the reply and not as an error here.
const char* dictionary_key(const std::string& command) {
    return command == "route" ? VelkMessageServicesRoutingDictionaryKey : VelkMessageServicesExpireStateDictionaryKey;
}

// The level text of an answer, and its interval, checked to be an int64.
std::string answered_level(const lumo_ref& reply, const std::string& command, int64_t& interval) {
    // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string. A reply of the wrong type is recorded as a failure
    // and the reading goes on.
    EXPECT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY);
    lumo_object_t value = lumo_dictionary_get_value(reply.get(), VelkMessageServicesCallbackIntervalKey);
    // The type is checked apart from the value, so an interval sent as a double fails here even
    // where its number would be right.
    EXPECT_EQ(lumo_get_type(value), LUMO_TYPE_INT64);
    interval = lumo_int64_get_value(value);
    const char* level = lumo_dictionary_get_string(lumo_dictionary_get_value(reply.get(), dictionary_key(command)), "level");
    // A dictionary without "level" becomes "(none)", since a std::string must not be built from a
    // null pointer. NoFileMeansTheBuiltInPolicy relies on this text to recognise the built-in
    // policy.
    return level ? level : "(none)";
}

}  // namespace

class AgentProcess : public agent_test {};

TEST_F(AgentProcess, AnswersFromEachLevelOfThePolicy) {
    start_agent({"--policy", write_policy("policy.json", level_policy)});
    test_client client;
    ASSERT_TRUE(client.connected());
    struct match {
        const char* command;
        const char* guid;
        const char* chat;
        const char* level;
        int64_t interval;
    };
    // Message msg-1 and chat-A both have route entries, so the second case can tell which one
    // wins: -1 is the message's interval, 60 the chat's. The interval 9007199254740993 is 2^53 +
    // 1, the first whole number a double cannot hold; passed through a double anywhere on the way
    // it would come back as 9007199254740992.
    const match cases[] = {
        {"route", nullptr, nullptr, "route default", 300},
        {"route", "msg-1", "chat-A", "msg-1", -1},       // the message beats the chat
        {"route", "msg-2", "chat-A", "chat-A", 60},      // then the chat
        {"route", nullptr, "chat-A", "chat-A", 60},
        {"route", "msg-2", "chat-B", "route default", 300},
        {"expire", nullptr, nullptr, "expire default", 3600},
        {"expire", "msg-1", nullptr, "expire msg-1", 9007199254740993},
        {"expire", "msg-2", nullptr, "expire default", 3600},
    };
    for (const match& c : cases) {
        // The trace names the case in a failure message, as the cases share the same check lines.
        // Null texts are shown as "-", because appending a null pointer to a string is undefined.
        SCOPED_TRACE(std::string(c.command) + " GUID " + (c.guid ? c.guid : "-") + " chat " + (c.chat ? c.chat : "-"));
        int64_t interval = 0;
        // This call fills `interval` through its reference parameter, so the comparison of the
        // interval has to come after it.
        EXPECT_EQ(answered_level(client.ask(library_request(c.command, c.guid, c.chat)), c.command, interval), c.level);
        EXPECT_EQ(interval, c.interval);
    }
}

TEST_F(AgentProcess, ServesTheBuiltInPolicyWithoutAFile) {
    start_agent();
    test_client client;
    ASSERT_TRUE(client.connected());
    // The expected values are taken from built_in_policy_json() in this process, so this test
    // follows a change to the built-in policy by itself. The number 300 is written out in the
    // --print-default-policy tests further down, which would need editing.
    const json built_in = velk::agent::built_in_policy_json();
    for (const char* command : {"route", "expire"}) {
        SCOPED_TRACE(command);
        // The GUID "any" is expected to match no message entry, so that the section's default
        // answers. A built-in policy with an entry of that name would break the comparison below.
        lumo_ref reply = client.ask(library_request(command, "any", nullptr));
        // The dictionary is turned into JSON and compared whole, so an extra or missing entry
        // fails as well as a wrong value.
        EXPECT_EQ(lumo_to_json(lumo_dictionary_get_value(reply.get(), dictionary_key(command))),
                  built_in[command]["default"]["dictionary"]);
        EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), VelkMessageServicesCallbackIntervalKey),
                  built_in[command]["default"]["callbackInterval"].get<int64_t>());
    }
}

TEST_F(AgentProcess, ManyClientsAtOnce) {
    start_agent({"--policy", write_policy("policy.json", level_policy)});
    std::vector<std::unique_ptr<test_client>> clients;
    // All eight clients are made before the first request goes out, so the connections exist side
    // by side and do not follow one another.
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<test_client>());
    int answered = 0;
    for (auto& client : clients) {
        ASSERT_TRUE(client->connected());
        client->send(library_request("route", nullptr, "chat-A"), [&answered](lumo_object_t reply) {
            // Just the chat-A interval, 60, is counted. A reply with another interval leaves the
            // count short of 8, and the wait below then reports the failure.
            if (lumo_dictionary_get_int64(reply, VelkMessageServicesCallbackIntervalKey) == 60) ++answered;
        });
    }
    EXPECT_TRUE(run_main_queue_until([&] { return answered == 8; }));
}

struct bad_policy_case {
    // The name becomes the end of the test's name, so it has to be unique within the suite and
    // made of letters, digits and underscores, as gtest demands.
    const char* name;
    const char* text;
    // The text starts at the line number, because the test itself joins the path and the colon in
    // front of it. check_case further down differs: its expected text brings its own colon.
    std::string expected;  // after "<file>:"
};

class AgentBadPolicy : public agent_test, public ::testing::WithParamInterface<bad_policy_case> {};

TEST_P(AgentBadPolicy, RefusesToStartNamingFileAndLine) {
    const std::string path = write_policy("bad.json", GetParam().text);
    // run_agent gives back an exit code and the collected output, so it suits runs in which the
    // agent ends by itself. Tests that need a serving agent use start_agent.
    const run_result result = run_agent({"--policy", path});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.errors.find(path + ":" + GetParam().expected), std::string::npos) << result.errors;
    // A refused policy must leave no socket behind, or clients would find a service that nobody
    // answers.
    EXPECT_FALSE(socket_exists());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentBadPolicy,
    ::testing::Values(
        bad_policy_case{"Syntax", "{\n  \"route\": {\n    \"default\": }\n}", "3:16: syntax error"},
        bad_policy_case{"WrongKind",
                        "{\n \"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1}},\n"
                        " \"expire\": {\"default\": {\"dictionary\": \"none\", \"callbackInterval\": 1}}\n}",
                        "3: /expire/default/dictionary: must be an object or null, not a string"}),
    [](const ::testing::TestParamInfo<bad_policy_case>& info) { return info.param.name; });

// A file named with --policy has to exist. The default policy file is treated otherwise: when it
// is absent the agent goes on with the built-in policy, as NoFileMeansTheBuiltInPolicy checks.
TEST_F(AgentProcess, MissingPolicyFileIsAnError) {
    const run_result result = run_agent({"--policy", dir() + "/absent.json"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.errors.find(dir() + "/absent.json: cannot read: No such file or directory"), std::string::npos)
        << result.errors;
}

TEST_F(AgentProcess, SighupReloadsAndABadFileKeepsThePolicyInForce) {
    const std::string path = write_policy("policy.json", level_policy);
    child_process& agent = start_agent({"--policy", path});
    test_client client;
    ASSERT_TRUE(client.connected());
    int64_t interval = 0;
    EXPECT_EQ(answered_level(client.ask(library_request("route", nullptr, nullptr)), "route", interval),
              "route default");

    // The file is rewritten before the signal is sent, since the agent may read it as soon as the
    // signal arrives.
    write_file(path, other_policy);
    agent.send_signal(SIGHUP);
    // A signal is handled in the agent's own time. Without waiting for the log line, the next
    // request could still be answered from the old policy and the test would fail now and then.
    ASSERT_TRUE(agent.wait_for_error_text("SIGHUP: policy reloaded from " + path, hang_guard_seconds))
        << agent.errors();
    EXPECT_EQ(answered_level(client.ask(library_request("route", nullptr, nullptr)), "route", interval), "reloaded");
    EXPECT_EQ(interval, 7);

    write_file(path, "{\n\"route\": [\n");
    agent.send_signal(SIGHUP);
    ASSERT_TRUE(agent.wait_for_error_text("keeping the policy in force; the new one is bad: " + path + ":3:",
                                          hang_guard_seconds))
        << agent.errors();
    // The expire section is asked this time. Its interval, 8, differs from the 7 still in
    // `interval` from the route answer, so the check cannot pass on a left-over value.
    EXPECT_EQ(answered_level(client.ask(library_request("expire", nullptr, nullptr)), "expire", interval), "reloaded");
    EXPECT_EQ(interval, 8);
    EXPECT_TRUE(agent.running());
}

TEST_F(AgentProcess, RefusedRequestsGetAnErrorEntryAndTheClientStays) {
    child_process& agent = start_agent({"--policy", write_policy("policy.json", level_policy)});
    test_client client;
    ASSERT_TRUE(client.connected());
    struct refused {
        lumo_ref request;
        const char* error;
    };
    lumo_ref wrong_kind = library_request("route", nullptr, nullptr);
    // The request was built without a GUID, so this boolean is its one "GUID" entry. The command
    // itself is valid, which leaves the wrong kind as the reason for the refusal.
    lumo_dictionary_set_bool(wrong_kind.get(), "GUID", true);
    lumo_ref command_not_text = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_double(command_not_text.get(), "command", 1.5);
    // An absent command and an empty one are told apart: the first is "missing", the second is an
    // unknown command whose name is empty. Each request here has one fault, so the expected
    // message does not depend on the order in which the agent checks.
    const refused cases[] = {
        {text_request({{"command", "reroute"}}), "unknown command \"reroute\""},
        {text_request({{"GUID", "msg-1"}}), "missing command"},
        {text_request({{"command", ""}}), "unknown command \"\""},
        {command_not_text, "\"command\" must be a string, not double"},
        {wrong_kind, "\"GUID\" must be a string, not bool"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.error);
        lumo_ref reply = client.ask(c.request);
        // The checks that lead to reading the text are ASSERTs: without a dictionary and a
        // non-null "error", building the std::string below would be undefined.
        ASSERT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY);
        const char* error = lumo_dictionary_get_string(reply.get(), "error");
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
        // A refusal carries no callback interval, so a client that looks for one cannot take the
        // refusal for an answer.
        EXPECT_EQ(lumo_dictionary_get_value(reply.get(), VelkMessageServicesCallbackIntervalKey), nullptr);
        // The log is searched for the complete text the client received, not for the shorter
        // expected part, so the two have to agree word for word.
        EXPECT_TRUE(agent.wait_for_error_text(std::string("refused a request: ") + error, hang_guard_seconds));
    }
    // Still connected, still served.
    int64_t interval = 0;
    EXPECT_EQ(answered_level(client.ask(library_request("route", "msg-1", nullptr)), "route", interval), "msg-1");
    EXPECT_FALSE(client.lost());
}

class AgentStopSignal : public agent_test, public ::testing::WithParamInterface<int> {};

// The parameter is the signal number. The order is: clients known to be served, requests sent,
// signal, one outcome for each request, exit status 0, then the clients' view of the closed
// connections.
TEST_P(AgentStopSignal, StopsCleanlyWithClientsConnected) {
    child_process& agent = start_agent({"--policy", write_policy("policy.json", level_policy)});
    std::vector<std::unique_ptr<test_client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test_client>());
        ASSERT_TRUE(clients.back()->connected());
        int64_t interval = 0;
        // Asking once proves that the agent has taken the client in. A connection alone may still
        // be waiting in the backlog of the listening socket.
        EXPECT_EQ(answered_level(clients.back()->ask(library_request("route", nullptr, nullptr)), "route", interval),
                  "route default");
    }
    // Requests in flight as the signal comes: each gets exactly one outcome,
    // a whole answer or an error in its place, never a damaged reply.
    constexpr int in_flight = 50;
    // Each reply raises one of the three counters, so their sum tells when all 50 requests are
    // settled. How they divide between answers and errors depends on timing and is not checked;
    // `other` must stay 0.
    int answers = 0, errors = 0, other = 0;
    for (int i = 0; i < in_flight; ++i) {
        clients[0]->send(library_request("route", "msg-1", nullptr), [&](lumo_object_t reply) {
            const lumo_type_t type = lumo_get_type(reply);
            if (type == LUMO_TYPE_ERROR) {
                ++errors;
            } else if (type == LUMO_TYPE_DICTIONARY &&
                       lumo_dictionary_get_int64(reply, VelkMessageServicesCallbackIntervalKey) == -1) {
                ++answers;
            } else {
                ++other;
            }
        });
    }
    // The signal follows the sends with no wait in between, so that some requests may still be on
    // their way when the agent begins to stop. A wait here would let them all be answered and take
    // away the point of the test.
    agent.send_signal(GetParam());
    EXPECT_TRUE(run_main_queue_until([&] { return answers + errors + other == in_flight; }));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(agent.wait_exit(hang_guard_seconds), 0) << agent.errors();
    EXPECT_FALSE(socket_exists());
    // The loss of a connection is waited for and not read once, because a client may learn of it
    // some time after the agent has exited.
    EXPECT_TRUE(run_main_queue_until([&] {
        for (auto& client : clients) {
            if (!client->lost()) return false;
        }
        return true;
    }));
    EXPECT_NE(agent.errors().find(GetParam() == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping"), std::string::npos);
    EXPECT_NE(agent.errors().find("stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Whatever is not SIGTERM is named SIGINT, and the log check in the
                             // test chooses its text in a similar two-way manner. A third signal
                             // in the list needs both places changed.
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

TEST_F(AgentProcess, ServesASocketHandedOverBySocketActivation) {
    // agent_ is set directly because the program started is systemd-socket-activate, which listens
    // on the path given with -l and runs the agent when the first connection comes. It passes few
    // variables on by itself, so -E names LUMO_SERVICE_DIR for the agent.
    agent_ = std::make_unique<child_process>(
        std::vector<std::string>{"/usr/bin/systemd-socket-activate", "-l", socket_path(), "-E", "LUMO_SERVICE_DIR",
                                 VELK_AGENT_EXE, "--idle-exit", "0.2", "--policy",
                                 write_policy("policy.json", level_policy)},
        output_files_in(dir()));
    // There is no agent log line to wait for yet, as the agent runs only once somebody connects.
    // The client's own connection is what starts it.
    std::unique_ptr<test_client> client = connect_when_listening(*agent_);
    ASSERT_TRUE(client->connected()) << agent_->errors();
    int64_t interval = 0;
    EXPECT_EQ(answered_level(client->ask(library_request("route", nullptr, "chat-A")), "route", interval), "chat-A");
    // The log names the socket it was handed.
    EXPECT_NE(agent_->errors().find("serving the socket handed over by socket activation, " + socket_path() + "\n"),
              std::string::npos)
        << agent_->errors();
    // Started on demand, it leaves once idle; the socket belongs to whoever
    // handed it over (systemd keeps listening on it), so it stays.
    client.reset();
    // The client has to be gone before this wait: a connected client keeps the agent from counting
    // as idle, and the 0.2 seconds would not run out.
    EXPECT_EQ(agent_->wait_exit(hang_guard_seconds), 0) << agent_->errors();
    EXPECT_NE(agent_->errors().find("exiting (--idle-exit)"), std::string::npos) << agent_->errors();
    EXPECT_TRUE(socket_exists());
}

TEST_F(AgentProcess, IdleExitWaitsForTheLastClientToLeave) {
    child_process& agent = start_agent({"--idle-exit", "0.2"});
    {
        // The inner block ends the client's life before the wait for the exit. With the client in
        // the outer scope the agent would stay and the wait would fail.
        test_client client;
        ASSERT_TRUE(client.connected());
        // Several idle periods pass with the client connected and the agent
        // stays; the client is still answered afterwards.
        ASSERT_TRUE(client.ask(library_request("route", nullptr, nullptr)));
        // One second is five idle periods of 0.2 seconds, so an agent that ignored its connected
        // client would have left by the end of the sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_TRUE(agent.running());
        EXPECT_TRUE(client.ask(library_request("expire", nullptr, nullptr)));
        EXPECT_FALSE(client.lost());
    }
    EXPECT_EQ(agent.wait_exit(hang_guard_seconds), 0) << agent.errors();
    EXPECT_NE(agent.errors().find("exiting (--idle-exit)"), std::string::npos) << agent.errors();
    // Here the agent made the socket itself and removes it on leaving, unlike the one handed over
    // by socket activation above.
    EXPECT_FALSE(socket_exists());
}

TEST_F(AgentProcess, IdleExitWithNoClientAtAll) {
    // The idle time counts from the start and needs no client to come and go first, so an agent
    // nobody connects to leaves as well.
    child_process& agent = start_agent({"--idle-exit", "0.1"});
    EXPECT_EQ(agent.wait_exit(hang_guard_seconds), 0) << agent.errors();
    EXPECT_FALSE(socket_exists());
}

class AgentCommandLine : public agent_test, public ::testing::WithParamInterface<command_line_case> {};

// Each case has to be a command line that makes the agent exit by itself; one that leads to
// serving would not return a result to compare.
TEST_P(AgentCommandLine, ExitStatusAndText) { expect_exit_status_and_text(run_agent(GetParam().args), GetParam()); }

// The exit status separates two kinds of failure: 2 for a command line that cannot be understood,
// 1 for a valid one that fails when carried out, such as an unreadable policy file. "--policy"
// with nothing after it and "--policy=" with an empty name are different mistakes with different
// messages. --help and --version appear twice because a case checks one piece of text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentCommandLine,
    ::testing::Values(command_line_case{{"--help"}, 0, "--idle-exit SECONDS"},
                      command_line_case{{"--version"}, 0, "VelkMessageServicesAgent (VelkMessageServices) " VELK_VERSION "\n"},
                      command_line_case{{"--version"}, 0, "\nThere is NO WARRANTY, to the extent permitted by law.\n"},
                      command_line_case{{"--print-default-policy"}, 0, "\"callbackInterval\": 300"},
                      command_line_case{{"--bogus"}, 2, "unknown argument \"--bogus\""},
                      command_line_case{{"--idle-exit", "soon"}, 2, "--idle-exit needs a positive number"},
                      command_line_case{{"--idle-exit", "-1"}, 2, "--idle-exit needs a positive number"},
                      command_line_case{{"--policy"}, 2, "--policy needs a value"},
                      command_line_case{{"--policy="}, 2, "--policy needs a file name"},
                      command_line_case{{"--policy=/nonexistent/p.json"}, 1, "/nonexistent/p.json: cannot read"},
                      command_line_case{{"--verbose=1"}, 2, "--verbose takes no value"},
                      // The last place it looks for a service directory is named too.
                      command_line_case{{"--help"}, 0, "else <tmpdir>/lumo-<uid>"},
                      // A directory it cannot create for want of a parent is missing, not
                      // unsafe; the platform's line says "lumo" once.
                      command_line_case{{"--service-dir", "/nonexistent-velk/services"}, 1,
                                        "lumo warning: cannot listen as service "
                                        "org.velk.velkmessageservices.VelkMessageServicesAgent: the service "
                                        "directory /nonexistent-velk/services does not exist, nor does its "
                                        "parent directory\n"}));

TEST_F(AgentProcess, PrintedDefaultPolicyServesAsAFile) {
    const run_result printed = run_agent({"--print-default-policy"});
    ASSERT_EQ(printed.exit_code, 0);
    // The printed output is written to the file unchanged, so this also shows that standard output
    // holds nothing but a policy the agent can parse.
    start_agent({"--policy", write_policy("default.json", printed.output)});
    test_client client;
    ASSERT_TRUE(client.connected());
    lumo_ref reply = client.ask(library_request("route", nullptr, nullptr));
    EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), VelkMessageServicesCallbackIntervalKey), 300);
}

TEST_F(AgentProcess, SecondAgentRefusesToReplaceALiveOne) {
    child_process& first = start_agent();
    // Both agents use the test's service directory, so the second meets the socket of the first.
    // It must give up by itself with status 1.
    const run_result second = run_agent({});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.errors.find("cannot listen as"), std::string::npos) << second.errors;
    EXPECT_TRUE(first.running());
    // This client connects after the second agent has failed, so it shows that the path still
    // leads to the first. A running process alone would not prove that, as its socket could have
    // been replaced.
    test_client client;
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.ask(library_request("route", nullptr, nullptr)));
}

// ---- status, --check-policy, the default policy file, --service-dir ----

namespace {

lumo_ref status_request() { return text_request({{"command", "status"}}); }

// The entries of a dictionary, by key.
std::map<std::string, lumo_object_t> entries_of(lumo_object_t dictionary) {
    std::map<std::string, lumo_object_t> out;
    lumo_dictionary_apply(dictionary, [&](const char* key, lumo_object_t value) {
        // The values are stored as handed over, without a lumo_ref of their own. Callers keep the
        // dictionary alive while they use the map, as read_status does with its reply.
        out[key] = value;
        return true;
    });
    return out;
}

// A status reply read back, each entry checked to be of its kind.
struct agent_status {
    // Each key found is kept, known or not, so comparing the set with status_keys catches an entry
    // that was added as well as one that is missing.
    std::set<std::string> keys;
    std::string version;
    int64_t pid = 0;
    // The initial -1 is a value no real uptime or client count has, so an entry missing from the
    // reply fails the checks and does not pass for zero.
    int64_t uptime = -1;
    int64_t clients = -1;
    std::map<std::string, int64_t> requests;
    std::string policy_source;
    std::string policy_loaded;
    // Empty means that the reply had no such entry, which is different from an entry with an empty
    // text.
    std::optional<std::string> reload_error;
};

agent_status read_status(const lumo_ref& reply) {
    agent_status status;
    EXPECT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY);
    // A value of the wrong kind is recorded as a failure and replaced by an empty text, so the
    // string getter is called on strings alone and the remaining entries are still read.
    auto text = [](lumo_object_t value) {
        EXPECT_EQ(lumo_get_type(value), LUMO_TYPE_STRING);
        return lumo_get_type(value) == LUMO_TYPE_STRING ? std::string(lumo_string_get_string_ptr(value)) : "";
    };
    auto integer = [](lumo_object_t value) {
        EXPECT_EQ(lumo_get_type(value), LUMO_TYPE_INT64);
        return lumo_get_type(value) == LUMO_TYPE_INT64 ? lumo_int64_get_value(value) : int64_t{-1};
    };
    for (const auto& [key, value] : entries_of(reply.get())) {
        status.keys.insert(key);
        if (key == "version") status.version = text(value);
        if (key == "pid") status.pid = integer(value);
        if (key == "uptime") status.uptime = integer(value);
        if (key == "clients") status.clients = integer(value);
        if (key == "policySource") status.policy_source = text(value);
        if (key == "policyLoaded") status.policy_loaded = text(value);
        if (key == "lastReloadError") status.reload_error = text(value);
        if (key == "requests") {
            EXPECT_EQ(lumo_get_type(value), LUMO_TYPE_DICTIONARY);
            // The kinds are taken as they come, so the tests compare the whole map and notice a
            // new or a missing counter.
            for (const auto& [kind, count] : entries_of(value)) status.requests[kind] = integer(count);
        }
    }
    return status;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ"; -1 for anything else.
int64_t utc_seconds(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // strptime returns the first character it did not use, so anything after the "Z" is refused.
    // It also accepts numbers with fewer digits, such as a month of "1", which the length rules
    // out: 10 for the date, 1 for "T", 8 for the time and 1 for "Z" make 20.
    if (end == nullptr || *end != '\0' || text.size() != 20) return -1;
    // timegm reads the fields as UTC. mktime would take them as local time and shift the result by
    // the machine's zone.
    return static_cast<int64_t>(timegm(&tm));
}

int64_t now_seconds() {
    // The cast drops the fraction of a second, so a moment can appear up to a second earlier than
    // it was. The tests that compare times allow one second for that.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "lastReloadError" is left out on purpose: it is expected only after a failed reload, so
// comparing with this set also checks that it is absent.
const std::set<std::string> status_keys = {"version",      "pid",          "uptime", "clients", "requests",
                                           "policySource", "policyLoaded"};

}  // namespace

TEST_F(AgentProcess, StatusTellsTheAgentsHealthAndCountsRequests) {
    const std::string path = write_policy("policy.json", level_policy);
    // Taken before the agent starts, this is the lower bound for the time its policy was loaded
    // and the base for the longest uptime it may report.
    const int64_t started = now_seconds();
    child_process& agent = start_agent({"--policy", path});
    test_client client;
    auto other = std::make_unique<test_client>();
    ASSERT_TRUE(client.connected() && other->connected());
    ASSERT_TRUE(other->ask(library_request("route", nullptr, nullptr)));  // both clients are in now

    const agent_status first = read_status(client.ask(status_request()));
    EXPECT_EQ(first.keys, status_keys);
    EXPECT_EQ(first.version, VELK_VERSION);
    EXPECT_EQ(first.pid, agent.pid());
    EXPECT_GE(first.uptime, 0);
    EXPECT_LE(first.uptime, now_seconds() - started + 1);
    EXPECT_EQ(first.clients, 2);
    // The one route is the request `other` made above. The status request being answered does not
    // count itself, hence "status" is 0.
    EXPECT_EQ(first.requests, (std::map<std::string, int64_t>{{"route", 1}, {"expire", 0}, {"status", 0}, {"refused", 0}}));
    EXPECT_EQ(first.policy_source, path);
    const int64_t loaded = utc_seconds(first.policy_loaded);
    EXPECT_GE(loaded, started - 1) << first.policy_loaded;
    EXPECT_LE(loaded, now_seconds() + 1) << first.policy_loaded;
    EXPECT_FALSE(first.reload_error);

    // Each kind moves by what was asked, whoever asked it.
    ASSERT_TRUE(client.ask(library_request("route", "msg-1", nullptr)));
    ASSERT_TRUE(other->ask(library_request("route", nullptr, "chat-A")));
    ASSERT_TRUE(client.ask(library_request("expire", nullptr, nullptr)));
    ASSERT_TRUE(other->ask(text_request({{"command", "reroute"}})));
    ASSERT_TRUE(other->ask(status_request()));
    const agent_status second = read_status(client.ask(status_request()));
    // Traced from the first status: route 1 + 2 = 3, expire 0 + 1 = 1, and one refusal for
    // "reroute". Status is 2, for the first one and the one `other` asked; the present one is
    // again not in its own count.
    EXPECT_EQ(second.requests, (std::map<std::string, int64_t>{{"route", 3}, {"expire", 1}, {"status", 2}, {"refused", 1}}));
    EXPECT_GE(second.uptime, first.uptime);

    // A bad reload is reported until a good one replaces it.
    write_file(path, "{\n\"route\": [\n");
    agent.send_signal(SIGHUP);
    ASSERT_TRUE(agent.wait_for_error_text("the new one is bad", hang_guard_seconds)) << agent.errors();
    const agent_status bad = read_status(client.ask(status_request()));
    ASSERT_TRUE(bad.reload_error);
    EXPECT_EQ(bad.reload_error->rfind(path + ":3:", 0), 0u) << *bad.reload_error;
    EXPECT_EQ(bad.policy_loaded, first.policy_loaded);  // the policy in force is still the first
    write_file(path, other_policy);
    agent.send_signal(SIGHUP);
    ASSERT_TRUE(agent.wait_for_error_text("SIGHUP: policy reloaded from " + path, hang_guard_seconds))
        << agent.errors();
    const agent_status good = read_status(client.ask(status_request()));
    // The set of keys is back to the plain one, which shows that the good reload removed
    // "lastReloadError".
    EXPECT_EQ(good.keys, status_keys);
    // Equality is allowed because the stamp has whole seconds: both loads may fall within the same
    // one.
    EXPECT_GE(utc_seconds(good.policy_loaded), loaded);

    // A client that left is no longer counted.
    other.reset();
    // The agent notices a closed connection in its own time, so the count is polled. Each poll is
    // a status request itself and raises that counter, so exact request counts have to be checked
    // before this point.
    EXPECT_TRUE(eventually([&] { return read_status(client.ask(status_request())).clients == 1; }, hang_guard_seconds));
}

struct check_case {
    const char* name;
    const char* text;  // null: no such file
    int exit_code;
    const char* expected;  // after the file's path, in standard output for 0, else in standard error
};

class AgentCheckPolicy : public agent_test, public ::testing::WithParamInterface<check_case> {};

TEST_P(AgentCheckPolicy, ExitStatusAndText) {
    const check_case& c = GetParam();
    // For a null text nothing is written and the path points to a file that does not exist. The
    // name is still passed on, as the error message must contain it.
    const std::string path = c.text ? write_policy("checked.json", c.text) : dir() + "/absent.json";
    const run_result result = run_agent({"--check-policy", path});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.errors;
    // The verdict on a valid policy goes to standard output and an error to standard error;
    // looking in one stream shows that the text came out on the right one.
    const std::string& text = c.exit_code == 0 ? result.output : result.errors;
    EXPECT_NE(text.find(path + c.expected), std::string::npos) << text;
    // A check serves nothing.
    EXPECT_FALSE(socket_exists());
    EXPECT_EQ(result.errors.find("serving"), std::string::npos) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentCheckPolicy,
    ::testing::Values(check_case{"Good", level_policy, 0, ": a valid policy"},
                      check_case{"Syntax", "{\n  \"route\": {\n  \"default\" 1\n}", 1, ":3:13: syntax error"},
                      check_case{"WrongKind", "{\n  \"route\": 1,\n  \"expire\": {}\n}", 1,
                                 ":2: /route: must be an object, not an integer"},
                      check_case{"MissingDefault",
                                 "{\n  \"route\": {},\n  \"expire\": {\n    \"default\": "
                                 "{\"dictionary\": null, \"callbackInterval\": 1}\n  }\n}",
                                 1, ":2: /route: missing \"default\""},
                      check_case{"Absent", nullptr, 1, ": cannot read: No such file or directory"}),
    [](const ::testing::TestParamInfo<check_case>& info) { return info.param.name; });

// Where the default policy file is looked for. "{dir}" stands for the
// test's directory.
struct default_policy_case {
    const char* name;
    std::vector<std::string> environment;
    const char* file;                  // where a policy file is written, or null
    std::vector<std::string> args;     // more command line
    // The level tells which policy answered: "reloaded" is the file in the default place, "route
    // default" the one given with --policy, and "(none)" the built-in one.
    const char* route_level;           // what a route request is answered
    const char* policy_source;         // what status says ("{dir}/..." or "built-in")
    const char* log;                   // in the agent's log
};

class AgentDefaultPolicy : public agent_test, public ::testing::WithParamInterface<default_policy_case> {
protected:
    std::string in_dir(std::string text) const {
        // The search begins again from the front after each replacement, so it ends only if the
        // directory's name does not itself contain "{dir}". The 5 is the length of that mark. With
        // a directory /tmp/t, "{dir}/xdg" becomes "/tmp/t/xdg"; a text without the mark comes back
        // unchanged.
        for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
            text.replace(at, 5, dir());
        }
        return text;
    }
};

TEST_P(AgentDefaultPolicy, IsReadWhenPresentAndNoPolicyIsGiven) {
    const default_policy_case& c = GetParam();
    if (c.file) {
        const std::filesystem::path path = in_dir(c.file);
        // The default file lies several directories deep, and none of them needs to exist yet;
        // write_file is then given a path whose parent is there.
        std::filesystem::create_directories(path.parent_path());
        write_file(path.string(), other_policy);
    }
    write_policy("given.json", level_policy);  // for --policy
    std::vector<std::string> environment;
    // The marks are replaced here and not in the case list, because the list is built before a
    // test, and with it its directory, exists.
    for (const std::string& e : c.environment) environment.push_back(in_dir(e));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(in_dir(a));
    child_process& agent = start_agent(args, environment);
    test_client client;
    ASSERT_TRUE(client.connected());
    int64_t interval = 0;
    EXPECT_EQ(answered_level(client.ask(library_request("route", nullptr, nullptr)), "route", interval),
              c.route_level);
    // The source is checked beside the level: the level shows which policy answers, this shows
    // what the agent says about where it came from.
    EXPECT_EQ(read_status(client.ask(status_request())).policy_source, in_dir(c.policy_source));
    EXPECT_NE(agent.errors().find(in_dir(c.log)), std::string::npos) << agent.errors();
}

// The cases follow the order of the search: XDG_CONFIG_HOME if it is an absolute path, then
// .config under HOME, then the built-in policy. In the relative case the file is written under
// HOME alone, so an answer of "reloaded" shows that the search moved on. The last case has a file
// in the default place too, which --policy must override.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentDefaultPolicy,
    ::testing::Values(
        default_policy_case{"UnderXdgConfigHome",
                            {"XDG_CONFIG_HOME={dir}/xdg"},
                            "{dir}/xdg/velkmessageservices/policy.json",
                            {},
                            "reloaded",
                            "{dir}/xdg/velkmessageservices/policy.json",
                            "no --policy given; reading the default policy file {dir}/xdg/velkmessageservices/policy.json"},
        default_policy_case{"UnderHomeWithoutXdgConfigHome",
                            {"XDG_CONFIG_HOME", "HOME={dir}/home"},
                            "{dir}/home/.config/velkmessageservices/policy.json",
                            {},
                            "reloaded",
                            "{dir}/home/.config/velkmessageservices/policy.json",
                            "reading the default policy file {dir}/home/.config/velkmessageservices/policy.json"},
        default_policy_case{"RelativeXdgConfigHomeIsIgnored",
                            {"XDG_CONFIG_HOME=relative/xdg", "HOME={dir}/home"},
                            "{dir}/home/.config/velkmessageservices/policy.json",
                            {},
                            "reloaded",
                            "{dir}/home/.config/velkmessageservices/policy.json",
                            "reading the default policy file {dir}/home/.config/velkmessageservices/policy.json"},
        default_policy_case{"NoFileMeansTheBuiltInPolicy",
                            {"XDG_CONFIG_HOME={dir}/empty"},
                            nullptr,
                            {},
                            "(none)",
                            "built-in",
                            "no --policy given and no {dir}/empty/velkmessageservices/policy.json; using the built-in "
                            "policy"},
        default_policy_case{"PolicyOptionWins",
                            {"XDG_CONFIG_HOME={dir}/xdg"},
                            "{dir}/xdg/velkmessageservices/policy.json",
                            {"--policy", "{dir}/given.json"},
                            "route default",
                            "{dir}/given.json",
                            "answering from {dir}/given.json"}),
    [](const ::testing::TestParamInfo<default_policy_case>& info) { return info.param.name; });

TEST_F(AgentProcess, ServiceDirOptionTakesThePlaceOfTheVariable) {
    const std::string other_dir = dir() + "/elsewhere";
    // The directory is made before the agent starts and is open to its owner alone. The ASSERT
    // stops the test if it cannot be made, since later checks would then fail for the wrong
    // reason.
    ASSERT_EQ(::mkdir(other_dir.c_str(), 0700), 0);
    // The test's own LUMO_SERVICE_DIR (dir()) is passed on; the option wins.
    child_process& agent = start_agent({"--service-dir", other_dir});
    EXPECT_NE(agent.errors().find(std::string("serving ") + VelkMessageServicesAgentServiceName + " in " + other_dir),
              std::string::npos)
        << agent.errors();
    // socket_exists() looks in the test's own directory, so it shows that the agent did not listen
    // there as well. The socket in the other directory has to be looked up by its full path.
    EXPECT_FALSE(socket_exists());
    struct stat st {};
    EXPECT_EQ(::lstat((other_dir + "/" + VelkMessageServicesAgentServiceName).c_str(), &st), 0);
    // The client runs in this process and finds the agent through the variable, so it has to be
    // set before the client is made. Being declared first, it also outlives the client.
    scoped_env client_side("LUMO_SERVICE_DIR", other_dir);
    test_client client;
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(read_status(client.ask(status_request())).clients, 1);
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(hang_guard_seconds), 0) << agent.errors();
    // The lookup must now fail: the agent removes its socket from the directory the option named,
    // not just from the usual one.
    EXPECT_NE(::lstat((other_dir + "/" + VelkMessageServicesAgentServiceName).c_str(), &st), 0);
}
