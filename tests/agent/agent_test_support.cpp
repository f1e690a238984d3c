// SPDX-License-Identifier: Apache-2.0
#include "agent_test_support.h"

#include <sys/stat.h>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"

namespace velk::test {

// Runs the agent as a child process inside the fixture's directory and talks to it over its real
// service socket. start_agent() returns after the log says it is serving; a test_client then sends
// requests whose replies arrive on the main queue, so they are handled only while ask() or another
// wait runs that queue.
void agent_test::SetUp() { ASSERT_TRUE(directory_.ok()); }

// Ends the agent before the fixture's members go, while the directory it uses still exists.
void agent_test::TearDown() { agent_.reset(); }

std::string agent_test::socket_path() const { return directory_.socket_path(VelkMessageServicesAgentServiceName); }

// lstat looks at the name itself, so a dangling link or a file of another kind counts as present
// too.
bool agent_test::socket_exists() const {
    struct stat st {};
    return ::lstat(socket_path().c_str(), &st) == 0;
}

child_options agent_test::agent_child_options(const std::vector<std::string>& environment) const {
    child_options options = output_files_in(dir());
    options.environment = environment;
    bool names_config = false;
    for (const std::string& change : environment) {
        names_config = names_config || change.rfind("XDG_CONFIG_HOME", 0) == 0;
    }
    // Keeps lookups under XDG_CONFIG_HOME away from the configuration of whoever runs the tests,
    // unless the test names its own.
    if (!names_config) options.environment.push_back("XDG_CONFIG_HOME=" + dir() + "/config");
    return options;
}

child_process& agent_test::start_agent(const std::vector<std::string>& args,
                                       const std::vector<std::string>& environment) {
    // The new process starts before the assignment drops an old one, so end a running agent first
    // or the two compete for the socket. The text awaited below has the plain log form; journal
    // lines read "<6>serving" and would not match.
    agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, args), agent_child_options(environment));
    // The agent says so once it listens (the socket file appears a moment
    // earlier, when it is bound).
    const bool up = agent_->wait_for_error_text("]: serving ", hang_guard_seconds);
    EXPECT_TRUE(up && agent_->running()) << "the agent did not start listening:\n" << agent_->errors();
    return *agent_;
}

run_result agent_test::run_agent(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    return run_program(command_line(VELK_AGENT_EXE, args), agent_child_options(environment), hang_guard_seconds);
}

std::string agent_test::write_policy(const std::string& name, const std::string& text) {
    const std::string path = dir() + "/" + name;
    write_file(path, text);
    return path;
}

void expect_exit_status_and_text(const run_result& result, const command_line_case& expected) {
    EXPECT_EQ(result.exit_code, expected.exit_code);
    // The expected code picks the stream, not the actual one: a case expecting 1 searches the
    // errors even if the program exited 0.
    const std::string& text = expected.exit_code == 0 ? result.output : result.errors;
    EXPECT_NE(text.find(expected.expected), std::string::npos) << text;
}

test_client::test_client() {
    connection_ = OrvLumoCreateConnectionForServiceWithQueue(0, 0, VelkMessageServicesAgentServiceName,
                                                             lumo_get_main_queue(), 0, 0);
    // Runs once on the main queue when the agent closes the connection;
    // never after the cancel in the destructor.
    OrvLumoConfigureConnection(connection_, [lost = lost_] { *lost = true; }, nullptr);
}

test_client::~test_client() {
    // Without a connection send() has queued nothing, so there are no handlers to drain.
    if (!connection_) return;
    lumo_connection_cancel(connection_);
    connection_ = lumo_release(connection_);
    // Lets the cancelled requests' handlers run while what they hold is alive.
    lumo_main_queue_drain();
}

void test_client::send(const lumo_ref& request, std::function<void(lumo_object_t)> on_reply) {
    // A failure leaves only this function: on_reply never runs, and ask() waits out its limit and
    // returns an empty reference.
    ASSERT_TRUE(connection_) << "not connected to the agent";
    lumo_connection_send_message_with_reply(connection_, request.get(), lumo_get_main_queue(), std::move(on_reply));
}

lumo_ref test_client::ask(const lumo_ref& request) {
    // Shared with the handler because it may still run after a timeout, when ask() has returned.
    auto reply = std::make_shared<lumo_ref>();
    auto done = std::make_shared<bool>(false);
    send(request, [reply, done](lumo_object_t object) {
        *reply = lumo_ref::retain(object);
        *done = true;
    });
    EXPECT_TRUE(run_main_queue_until([done] { return *done; })) << "no reply from the agent";
    return *reply;
}

std::unique_ptr<test_client> connect_when_listening(child_process& activator) {
    std::unique_ptr<test_client> client;
    (void)eventually(
        [&] {
            // A client connects only in its constructor, so each try needs a new one. The loop
            // also stops when the activator exits, so callers must check connected().
            client = std::make_unique<test_client>();
            return client->connected() || !activator.running();
        },
        hang_guard_seconds);
    return client;
}

lumo_ref text_request(std::initializer_list<std::pair<const char*, const char*>> entries) {
    lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    for (const auto& [key, value] : entries) lumo_dictionary_set_string(request.get(), key, value);
    return request;
}

bool run_main_queue_until(const std::function<bool()>& done) {
    return lumo_main_queue_run_until(done, hang_guard_seconds);
}

}  // namespace velk::test
