// SPDX-License-Identifier: Apache-2.0
// A program run as a real second process for a test: its own command line
// and environment, its output in files or a pipe the test reads while it
// runs, and no way to outlive the test.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace velk::test {

// How a child process is started.
struct child_options {
    // Changes to the test's own environment: "NAME=value" sets NAME,
    // "NAME" alone removes it; everything else is passed on as it is.
    std::vector<std::string> environment;
    // Files that standard output and standard error go to (created, or
    // emptied); inherited from the test when empty. The same path for both
    // gives one file with the lines in the order they were written.
    std::string output_path;
    std::string errors_path;
    // Standard output to a pipe instead, read with read_line and try_line.
    bool output_pipe = false;
    // What the child gets when the thread that started it ends, a crashed
    // test included: an orphan would keep the test run's output open and
    // hang it. 0 for nothing.
    int parent_death_signal = SIGKILL;
    // The processor the child is bound to before it runs; -1 leaves it to
    // the scheduler.
    int cpu = -1;
};

// Options sending standard output and error to two new files in `dir`,
// read back with output() and errors().
child_options output_files_in(const std::string& dir);

// Options sending standard output to a pipe, read with read_line and
// try_line.
child_options piped_output();

// `program` followed by `args`, as a child_process takes them.
std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args);

class child_process {
public:
    // Starts argv[0] (a path; no search) with `argv`. Standard input is
    // /dev/null; signals start with their default actions and none blocked,
    // whatever the test has set. Fails the calling test, and leaves a
    // process that is not running (pid() -1), when it cannot start.
    explicit child_process(std::vector<std::string> argv, child_options options = {});
    // Kills the process if it still runs, and reaps it.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends `signal_number` if the process still runs.
    void send_signal(int signal_number);
    // Kills the process with SIGKILL and reaps it.
    void kill_now();

    // Waits for the process to end, at most `timeout_seconds` (a hang
    // guard): its exit status, 128 + the signal for a killed process, or
    // nothing when it still runs.
    std::optional<int> wait_exit(double timeout_seconds);

    // With output_pipe: the next line of standard output without its
    // newline, waiting at most `timeout_seconds` (a hang guard); "" when the
    // output ended or the time passed.
    std::string read_line(double timeout_seconds);
    // The next line if a whole one is there now, without waiting.
    bool try_line(std::string& line);

    // What the output and error files hold so far ("" without them).
    std::string output() const;
    std::string errors() const;
    // Waits until standard error's file holds `text` (true), or the process
    // ended or the time passed without it (false).
    bool wait_for_error_text(const std::string& text, double timeout_seconds);

private:
    // Reads what the pipe holds now into buffered_; false at its end.
    bool read_available(int timeout_ms);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_path_;
    std::string errors_path_;
    int output_pipe_ = -1;
    std::string buffered_;
};

struct run_result {
    int exit_code = -1;  // as wait_exit gives it; -1 when it did not end in time
    std::string output;
    std::string errors;
};

// Runs a program to its end, killed after `timeout_seconds` (a hang guard);
// `options` should name the files whose text the result carries.
run_result run_program(const std::vector<std::string>& argv, const child_options& options, double timeout_seconds);

}  // namespace velk::test
