// SPDX-License-Identifier: Apache-2.0
// velkctl as a process: its answers and exit statuses against a running
// agent and with none.
#include <signal.h>

#include <string>
#include <vector>

#include "agent_test_support.h"
#include "lumo_json/lumo_json.h"

using namespace velk::test;
using velk::json;

namespace {

const char* const velkctl_policy = R"({
  "route": {
    "default":  { "dictionary": { "service": "default" }, "callbackInterval": 300 },
    "chats":    { "chat-A": { "dictionary": { "service": "chat-A", "flags": 4 }, "callbackInterval": 60 } },
    "messages": { "msg-1":  { "dictionary": { "service": "msg-1" }, "callbackInterval": -5 },
                  "":       { "dictionary": { "service": "empty GUID" }, "callbackInterval": 1 },
                  "msg-none": { "dictionary": null, "callbackInterval": 9 } }
  },
  "expire": {
    "default":  { "dictionary": { "state": 0 }, "callbackInterval": 3600 },
    "messages": { "msg-1":  { "dictionary": { "state": 2, "delete": true }, "callbackInterval": 0 } }
  }
})";

run_result velkctl(const std::string& dir, const std::vector<std::string>& args) {
    return run_program(command_line(VELKCTL_EXE, args), output_files_in(dir), hang_guard_seconds);
}

}  // namespace

class Velkctl : public agent_test {};

TEST_F(Velkctl, JsonAnswersForEachCommandForm) {
    start_agent({"--policy", write_policy("policy.json", velkctl_policy)});
    struct asked {
        std::vector<std::string> args;
        const char* command;
        json dictionary;
        int64_t interval;
    };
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
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        SCOPED_TRACE(json(args).dump());
        const run_result result = velkctl(dir(), args);
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        const json printed = json::parse(result.output);
        EXPECT_EQ(printed["command"], c.command);
        EXPECT_EQ(printed["dictionary"], c.dictionary);
        EXPECT_EQ(printed["callbackInterval"], c.interval);
    }
}

TEST_F(Velkctl, TextAnswerShowsDictionaryAndInterval) {
    start_agent({"--policy", write_policy("policy.json", velkctl_policy)});
    const run_result route = velkctl(dir(), {"route", "--chat", "chat-A"});
    ASSERT_EQ(route.exit_code, 0) << route.errors;
    EXPECT_EQ(route.output, "routing dictionary:\n{\n  \"service\": \"chat-A\",\n  \"flags\": 4\n}\ncallback interval: 60\n");
    const run_result expire = velkctl(dir(), {"expire"});
    ASSERT_EQ(expire.exit_code, 0) << expire.errors;
    EXPECT_EQ(expire.output, "expire-state dictionary:\n{\n  \"state\": 0\n}\ncallback interval: 3600\n");
}

TEST_F(Velkctl, VerboseShowsTheLibrarysLogLines) {
    start_agent();
    const run_result quiet = velkctl(dir(), {"route", "--guid", "g"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.errors;
    const run_result verbose = velkctl(dir(), {"-v", "route", "--guid", "g"});
    ASSERT_EQ(verbose.exit_code, 0) << verbose.errors;
    EXPECT_EQ(quiet.errors.find("Connecting to message services agent"), std::string::npos) << quiet.errors;
    EXPECT_NE(verbose.errors.find("Connecting to message services agent"), std::string::npos) << verbose.errors;
    EXPECT_EQ(verbose.output, quiet.output);
}

TEST_F(Velkctl, NoAgentIsAFailure) {
    for (const char* command : {"route", "expire"}) {
        SCOPED_TRACE(command);
        const run_result result = velkctl(dir(), {command});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("velkctl: no answer from VelkMessageServicesAgent: Unable to connect to message "
                                     "services agent"),
                  std::string::npos)
            << result.errors;
    }
}

TEST_F(Velkctl, AnswerWithoutItsDictionaryIsAFailure) {
    start_agent({"--policy", write_policy("policy.json", velkctl_policy)});
    const run_result result = velkctl(dir(), {"route", "--guid", "msg-none"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("answered without a routing dictionary (callback interval 9)"), std::string::npos)
        << result.errors;
}

TEST_F(Velkctl, StaleSocketOfAKilledAgentIsAFailure) {
    child_process& agent = start_agent();
    agent.send_signal(SIGKILL);
    ASSERT_TRUE(agent.wait_exit(hang_guard_seconds));
    const run_result result = velkctl(dir(), {"route"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.errors.find("velkctl: no answer from VelkMessageServicesAgent"), std::string::npos)
        << result.errors;
}

class VelkctlUsage : public agent_test, public ::testing::WithParamInterface<command_line_case> {};

TEST_P(VelkctlUsage, ExitStatusAndText) { expect_exit_status_and_text(velkctl(dir(), GetParam().args), GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, VelkctlUsage,
    ::testing::Values(command_line_case{{"--help"}, 0, "velkctl route --guid 6F1C2A9E-0B7D --chat chat-42 --error 0"},
                      command_line_case{{"--help"}, 0, "velkctl expire --guid 6F1C2A9E-0B7D"},
                      command_line_case{{"--version"}, 0, "velkctl 1."},
                      command_line_case{{}, 2, "no command given"},
                      command_line_case{{"reroute"}, 2, "unknown argument \"reroute\""},
                      command_line_case{{"route", "--error", "4294967296"}, 2,
                                        "--error needs an unsigned 32-bit number"},
                      command_line_case{{"route", "--error", "-1"}, 2, "--error needs an unsigned 32-bit number"},
                      command_line_case{{"route", "--guid"}, 2, "--guid needs a value"},
                      command_line_case{{"expire", "--chat", "c"}, 2, "expire takes only --guid"},
                      command_line_case{{"route", "--timeout", "0"}, 2, "--timeout needs a positive number"}));
