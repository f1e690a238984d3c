// SPDX-License-Identifier: Apache-2.0
// What velkctl and the agent say when things go wrong around the request:
// output that cannot be written, a bad argument.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

#include "agent_test_support.h"
#include "root_cases.h"

using namespace velk::test;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

struct unwritable_case {
    std::vector<std::string> args;
    int exit_code;
    // A monitor writes only when there is something to show: requests of
    // another client's are made until it ends.
    bool needs_traffic = false;
};

class CommandReports : public agent_test {
protected:
    // Runs velkctl with standard output on /dev/full, where every write
    // fails: its exit status and standard error.
    run_result velkctl_to_full_device(const unwritable_case& c) {
        child_options options = agent_child_options({});
        options.output_path = "/dev/full";
        child_process child(command_line(VELKCTL_EXE, c.args), options);
        if (c.needs_traffic) {
            test_client other;
            EXPECT_TRUE(other.connected());
            // Bounded by the hang guard: each request is an event the
            // monitor shows once it is attached.
            EXPECT_TRUE(eventually(
                [&] {
                    other.ask(text_request({{"command", "route"}}));
                    return !child.running();
                },
                hang_guard_seconds));
        }
        run_result result;
        result.exit_code = child.wait_exit(hang_guard_seconds).value_or(-1);
        result.errors = child.errors();
        return result;
    }
};

// An answer that cannot be written is a failure: one line, and velkctl's
// status for it, whatever was to be printed.
TEST_F(CommandReports, VelkctlFailsWhenStandardOutputCannotBeWritten) {
    // A routing answer longer than standard output's buffer, which goes out
    // as it is written rather than at the flush: its failure must be told
    // with its cause too.
    const std::string long_text(3 * BUFSIZ, 'x');
    start_agent({"--policy", write_policy("policy.json", R"({"route": {"default": {"dictionary": {"text": ")" +
                                                             long_text + R"("}, "callbackInterval": 1}},
                   "expire": {"default": {"dictionary": {}, "callbackInterval": 1}}})")});
    const unwritable_case cases[] = {
        {{"route"}, 10},
        {{"expire"}, 10},
        {{"route", "--json"}, 10},
        {{"status"}, 10},
        {{"--help"}, 10},
        {{"--version"}, 10},
        // A monitor stops at its first write that fails, rather than
        // watching on unseen and leaving with status 0 on Ctrl-C.
        {{"monitor"}, 10, true},
        {{"--json", "monitor"}, 10, true},
    };
    for (const unwritable_case& c : cases) {
        const run_result result = velkctl_to_full_device(c);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0] << "\n" << result.errors;
        const std::vector<std::string> lines = lines_of(result.errors);
        ASSERT_EQ(lines.size(), 1u) << c.args[0] << "\n" << result.errors;
        EXPECT_EQ(lines[0], "velkctl: cannot write to standard output: No space left on device") << c.args[0];
    }
}

// A bad argument gets one line naming it and where to read more; the usage
// itself is for --help.
TEST_F(CommandReports, AgentBadArgumentIsOneLineAndAPointerToHelp) {
    const std::vector<std::vector<std::string>> bad = {{"--idle-exit", "0"}, {"--bogus"}, {"--policy"}};
    for (const std::vector<std::string>& args : bad) {
        const run_result result = run_agent(args);
        EXPECT_EQ(result.exit_code, 2) << args[0];
        const std::vector<std::string> lines = lines_of(result.errors);
        ASSERT_EQ(lines.size(), 2u) << result.errors;
        EXPECT_EQ(lines[0].rfind("VelkMessageServicesAgent: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(args[0]), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "Try 'VelkMessageServicesAgent --help'.");
        EXPECT_EQ(result.output, "") << args[0];
    }
}

// When something stands in the way other than a missing agent, velkctl
// says what it is, as the platform found it, and gives no advice to start
// what may be running already.
TEST_F(CommandReports, VelkctlNamesWhatKeepsItFromTheAgent) {
    // A service directory open to others.
    const std::string open_dir = dir() + "/open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    const run_result unsafe = run_program(command_line(VELKCTL_EXE, {"route"}),
                                          agent_child_options({"LUMO_SERVICE_DIR=" + open_dir}), hang_guard_seconds);
    EXPECT_EQ(unsafe.exit_code, 3) << unsafe.errors;
    EXPECT_EQ(unsafe.errors, "velkctl: cannot reach VelkMessageServicesAgent: the service directory " + open_dir +
                                 " is unsafe: open to group or others\n");

    // Nothing there at all: the advice stays.
    const run_result none = run_program(command_line(VELKCTL_EXE, {"route"}), agent_child_options({}),
                                        hang_guard_seconds);
    EXPECT_EQ(none.exit_code, 3) << none.errors;
    EXPECT_NE(none.errors.find("no agent: no socket at " + socket_path() + "; start VelkMessageServicesAgent"),
              std::string::npos)
        << none.errors;

    VELK_SKIP_UNLESS_ROOT("serve as another user");
    child_process foreign(command_line(LUMO_TEST_PEER_PATH, {"foreign-server", VelkMessageServicesAgentServiceName}),
                          piped_output());
    ASSERT_EQ(foreign.read_line(hang_guard_seconds), "ready");
    const run_result other = run_program(command_line(VELKCTL_EXE, {"route"}), agent_child_options({}),
                                         hang_guard_seconds);
    EXPECT_EQ(other.exit_code, 3) << other.errors;
    EXPECT_EQ(other.errors, "velkctl: cannot reach VelkMessageServicesAgent: " + socket_path() +
                                " is served by uid 65534 (pid " + std::to_string(foreign.pid()) +
                                "), neither this user nor root\n");
}

}  // namespace
