// SPDX-License-Identifier: Apache-2.0
#include "service_test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>

#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"

namespace service_test {

// Runs the main queue for the tests, gives each one its own directory and names, starts the peer
// process, and records replies and log lines. The waits run the queue on the calling thread, so
// handlers posted to it run inside them, and reply_log gathers what those handlers receive until
// the test looks at it.
bool run_until(const std::function<bool()>& done) { return lumo_main_queue_run_until(done, kHangGuardSeconds); }

bool poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardSeconds);
    while (!done()) {
        // Checked after `done`, so a condition that already holds succeeds even at the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        (void)lumo_main_queue_run_until(done, 0.01);
    }
    return true;
}

// The condition is never true, so the full time passes and the result says nothing.
void run_for(double seconds) { (void)lumo_main_queue_run_until([] { return false; }, seconds); }

void service_fixture::SetUp() {
    directory_.emplace();
    ASSERT_TRUE(directory_->ok());
}

void service_fixture::TearDown() {
    // Whatever the test left posted runs now, not in the next test.
    lumo_main_queue_drain();
    directory_.reset();
}

std::string service_fixture::unique_name(const char* hint) {
    static std::atomic<int> counter{0};
    // The process id separates test processes and the counter separates calls within one, as in
    // "test.echo.4242.1".
    return std::string("test.") + hint + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

std::string description(lumo_object_t object) {
    char* text = lumo_copy_description(object);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

std::string peer_program() { return LUMO_TEST_PEER_PATH; }

peer_process::peer_process(const std::vector<std::string>& args) : peer_process(peer_program(), args, true) {}

peer_process::peer_process(const std::string& program, const std::vector<std::string>& args, bool wait_ready)
    : child_process(velk::test::command_line(program, args), velk::test::piped_output()) {
    // Takes the "ready" line off the pipe, so later reads start after it. Without the wait,
    // ready() stays false.
    if (wait_ready) ready_ = read_line() == "ready";
}

lumo_connection_t connect_to(const std::string& name) {
    return OrvLumoCreateConnectionForServiceWithQueue(0, 0, name.c_str(), lumo_get_main_queue(), 0, 0);
}

reply_log::~reply_log() {
    for (auto& list : entries) {
        for (auto& e : list) lumo_release(e.object);
    }
}

std::vector<reply_log::entry>& reply_log::at(int tag) {
    // Growing may move the lists, so a reference from an earlier call is not to be kept across one
    // with a higher tag.
    if (entries.size() <= static_cast<size_t>(tag)) entries.resize(static_cast<size_t>(tag) + 1);
    return entries[static_cast<size_t>(tag)];
}

lumo_handler_t reply_log::handler(int tag) {
    (void)at(tag);
    // Holds `this`, so the log must outlive every handler it gave out. The list is looked up by
    // tag on each call because it may have moved.
    return [this, tag](lumo_object_t reply) {
        at(tag).push_back(entry{lumo_get_type(reply), lumo_retain(reply), ++*sequence});
        ++total_;
    };
}

int reply_log::calls(int tag) { return static_cast<int>(at(tag).size()); }

int captured_lumo_lines_containing(const std::string& text) {
    int found = 0;
    for (const lumo_log_record& record : lumo_log_capture_snapshot()) {
        // Counts records, so a line containing the text twice counts once.
        if (record.sink == lumo_log_sink::lumo && record.message.find(text) != std::string::npos) ++found;
    }
    return found;
}

std::string captured_lumo_lines() {
    std::string all;
    for (const lumo_log_record& record : lumo_log_capture_snapshot()) {
        if (record.sink == lumo_log_sink::lumo) all += record.message + "\n";
    }
    return all;
}

}  // namespace service_test
