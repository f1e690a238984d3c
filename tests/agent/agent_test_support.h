// SPDX-License-Identifier: Apache-2.0
// A fixture that runs VelkMessageServicesAgent as a real process on a
// private service directory, and a client that talks to it over the real
// socket through the platform.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "lumo/lumo_ref.h"
#include "service_directory.h"
#include "test_files.h"

namespace velk::test {


// Generous bounds that only keep a broken build from hanging the run.
inline constexpr double hang_guard_seconds = 30.0;

// A fresh service directory per test, for this process and its children,
// so that test programs can run in parallel.
class agent_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the agent with `args` and waits until it says it is serving.
    // `environment` changes the agent's environment ("NAME=value", "NAME"
    // to remove). Unless it names XDG_CONFIG_HOME, that is set to a private,
    // empty directory, so that no policy file of the user's is read.
    child_process& start_agent(const std::vector<std::string>& args = {},
                               const std::vector<std::string>& environment = {});
    // Runs the agent to its end (a failure, a check): its exit status and
    // output.
    run_result run_agent(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});
    // The options start_agent starts the agent with: output in files in the
    // test's directory, `environment` and the private XDG_CONFIG_HOME.
    child_options agent_child_options(const std::vector<std::string>& environment) const;

    const std::string& dir() const { return directory_.path(); }
    std::string socket_path() const;
    bool socket_exists() const;
    // Writes a policy file in the test's directory; returns its path.
    std::string write_policy(const std::string& name, const std::string& text);

    service_directory directory_;
    std::unique_ptr<child_process> agent_;  // goes before the directory
};

// A command line of the agent or velkctl and what it must give.
struct command_line_case {
    std::vector<std::string> args;
    int exit_code;
    const char* expected;  // in standard output for 0, else in standard error
};

// Checks `result` against the exit status and text that `expected` names.
void expect_exit_status_and_text(const run_result& result, const command_line_case& expected);

// One connection to the agent, on the main queue of the test process.
class test_client {
public:
    test_client();
    ~test_client();
    test_client(const test_client&) = delete;
    test_client& operator=(const test_client&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // Whether the agent closed this connection.
    bool lost() const { return *lost_; }

    // Sends `request`; `on_reply` runs once on the main queue with the
    // reply or an error (borrowed for the call).
    void send(const lumo_ref& request, std::function<void(lumo_object_t)> on_reply);
    // Sends and runs the main queue until the reply came: the reply
    // (retained), or empty (with a test failure) when none came in time.
    lumo_ref ask(const lumo_ref& request);

private:
    lumo_connection_t connection_ = nullptr;
    std::shared_ptr<bool> lost_ = std::make_shared<bool>(false);
};

// A client of a socket that systemd-socket-activate (run as `activator`)
// holds: the socket is bound a moment before it listens, so this connects
// once it does, or gives up when the activator has ended or the hang guard
// passes (then connected() is false).
std::unique_ptr<test_client> connect_when_listening(child_process& activator);

// A request dictionary of text entries, in order.
lumo_ref text_request(std::initializer_list<std::pair<const char*, const char*>> entries);

// Runs the main queue until `done` holds (true) or the hang guard passes.
bool run_main_queue_until(const std::function<bool()>& done);

}  // namespace velk::test
