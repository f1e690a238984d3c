// Shared pieces of the message-service tests: a private service directory
// per test, a second process to talk to, and running the main queue.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "platform/log_control.h"

namespace service_test {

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

// Sets an environment variable for the test's lifetime (and re-reads the
// settings), restoring the old value afterwards.
class scoped_env {
public:
    scoped_env(const char* name, const std::string& value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    bool had_old_ = false;
    std::string old_;
};

// A fresh service directory (LUMO_SERVICE_DIR) for each test, unique
// service names, and a queue left empty for the next test.
class service_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A service name no other test (or test process) uses.
    std::string unique_name(const char* hint = "svc");
    const std::string& dir() const { return dir_; }

    std::string dir_;
    std::unique_ptr<scoped_env> dir_env_;
};

// The test peer, started as a child process; killed and reaped when this
// goes.
class peer_process {
public:
    // Runs lumo_test_peer with `args` and waits for its "ready" line.
    explicit peer_process(const std::vector<std::string>& args);
    // Runs `program` with `args` as given, without waiting for anything.
    peer_process(const std::string& program, const std::vector<std::string>& args, bool wait_ready);
    ~peer_process();
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    // Reads one line of its standard output (without the newline); empty at
    // its end or on the hang guard.
    std::string read_line();
    void kill_now();
    // Waits for it to end; its exit status as waitpid gives it, -1 if it
    // did not end within the hang guard.
    int wait_exit();

private:
    void start(const std::string& program, const std::vector<std::string>& args);

    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
};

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
