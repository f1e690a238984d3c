// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the message-service tests: a private service directory
// per test, a second process to talk to, and running the main queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "lumo/lumo.h"
#include "platform/log_control.h"
#include "service_directory.h"

namespace service_test {

using velk::test::scoped_env;

// A generous bound on any wait, so that a broken test fails instead of
// hanging; never a measure of speed.
constexpr double kHangGuardSeconds = 20.0;

// Runs the main queue until `done` or the hang guard.
bool run_until(const std::function<bool()>& done);
// For conditions that no event on the queue announces (a file appearing):
// runs the queue in short slices, checking between them.
bool poll_until(const std::function<bool()>& done);
// Runs the main queue for a while, to give something that must not happen
// the chance to happen.
void run_for(double seconds);

// A fresh service directory (LUMO_SERVICE_DIR) for each test, unique
// service names, and a queue left empty for the next test.
class service_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A service name no other test (or test process) uses.
    std::string unique_name(const char* hint = "svc");
    const std::string& dir() const { return directory_->path(); }

private:
    std::optional<velk::test::service_directory> directory_;
};

// The test peer (or another program), started as a child process with its
// standard output on a pipe; killed and reaped when this goes.
class peer_process : public velk::test::child_process {
public:
    // Runs lumo_test_peer with `args` and waits for its "ready" line.
    explicit peer_process(const std::vector<std::string>& args);
    // Runs `program` with `args`, waiting for "ready" only if asked to.
    peer_process(const std::string& program, const std::vector<std::string>& args, bool wait_ready);

    bool ready() const { return ready_; }
    // One line of its standard output (without the newline); empty at its
    // end or on the hang guard.
    std::string read_line() { return child_process::read_line(kHangGuardSeconds); }

private:
    bool ready_ = false;
};

// The description of an object as a string (freeing the platform's copy).
std::string description(lumo_object_t object);

// The path of the test peer program.
std::string peer_program();

// Connects to `name` on the main queue (OrvLumoCreateConnectionForService...).
lumo_connection_t connect_to(const std::string& name);

// Records each call of a reply handler: what kind it got, and a retained
// copy of the object.
struct reply_log {
    struct entry {
        lumo_type_t type = nullptr;
        lumo_object_t object = nullptr;  // retained
        int order = 0;
    };
    ~reply_log();
    lumo_handler_t handler(int tag);
    std::vector<entry>& at(int tag);
    int calls(int tag);
    int total() const { return total_; }

    std::vector<std::vector<entry>> entries;
    int total_ = 0;
    std::shared_ptr<std::atomic<int>> sequence = std::make_shared<std::atomic<int>>(0);
};

// The lines of the "lumo" sink captured so far that contain `text`.
int captured_lumo_lines_containing(const std::string& text);
std::string captured_lumo_lines();

}  // namespace service_test
