// Running a program as a real second process for the tests: its standard
// output and error go to files that the test reads while it runs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velk::test {

class child_process {
public:
    // Starts argv[0] (a path) with the test's environment plus `extra_env`
    // ("NAME=value" entries, overriding), its output in files under
    // `output_dir`. Fails the calling test (and returns a process that is
    // not running) when it cannot start.
    child_process(const std::vector<std::string>& argv, const std::string& output_dir,
                  const std::vector<std::string>& extra_env = {});
    // Kills the process if it still runs, and reaps it.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void send_signal(int signal_number);

    // Waits for the process to end, at most `timeout_seconds` (a hang
    // guard). The exit status, 128 + the signal for a killed process, or
    // nothing when it still runs.
    std::optional<int> wait_exit(double timeout_seconds);

    std::string output() const;
    std::string errors() const;
    // Waits until standard error holds `text` (true) or the process ended or
    // the time passed (false).
    bool wait_for_error_text(const std::string& text, double timeout_seconds);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

struct run_result {
    int exit_code = -1;  // as wait_exit; -1 when it did not end in time
    std::string output;
    std::string errors;
};

// Runs a program to its end (killed after `timeout_seconds`, a hang guard).
run_result run_program(const std::vector<std::string>& argv, const std::string& output_dir,
                       const std::vector<std::string>& extra_env = {}, double timeout_seconds = 60);

// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Polls `condition` every few milliseconds until it holds or the time passes.
template <class Condition>
bool eventually(Condition condition, double timeout_seconds);

}  // namespace velk::test

#include <chrono>
#include <thread>

template <class Condition>
bool velk::test::eventually(Condition condition, double timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
