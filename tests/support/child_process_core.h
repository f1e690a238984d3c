// SPDX-License-Identifier: Apache-2.0
// A program run as a real second process: its own command line and
// environment, its output in files or a pipe read while it runs, and no way
// to outlive the process that started it. Free of any test framework, so
// that the tests (child_process.h adds their failure reports) and the
// benchmarks share it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace velk::process {

// How a child process is started.
struct child_options {
    // Changes to the starting process's environment: "NAME=value" sets
    // NAME, "NAME" alone removes it; everything else is passed on as it is.
    std::vector<std::string> environment;
    // Files that standard output and standard error go to (created, or
    // emptied); inherited when empty. The same path for both gives one file
    // with the lines in the order they were written.
    std::string output_path;
    std::string errors_path;
    // Standard output to a pipe instead, read with read_line and try_line.
    bool output_pipe = false;
    // What the child gets when the thread that started it ends, a crash
    // included: an orphan would keep its parent's output open and hang
    // whoever reads it. 0 for nothing.
    int parent_death_signal = SIGKILL;
    // The processors the child is bound to before it runs; empty leaves it
    // to the scheduler.
    std::vector<int> cpus;
    // Descriptors of the starting process that the child gets under the
    // same numbers (all others are closed on exec, as the project opens
    // everything with close-on-exec).
    std::vector<int> inherited_descriptors;
};

// Options sending standard output and error to two new files in `dir`,
// read back with output() and errors().
child_options output_files_in(const std::string& dir);

// Options sending standard output to a pipe, read with read_line and
// try_line.
child_options piped_output();

// `program` followed by `args`, as a spawned_process takes them.
std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args);

class spawned_process {
public:
    // Starts argv[0] (a path; no search) with `argv`. Standard input is
    // /dev/null; signals start with their default actions and none blocked,
    // whatever the starting process has set. When it cannot start, pid() is
    // -1 and start_error() says why.
    explicit spawned_process(std::vector<std::string> argv, child_options options = {});
    // Kills the process if it still runs, and reaps it.
    ~spawned_process();
    spawned_process(const spawned_process&) = delete;
    spawned_process& operator=(const spawned_process&) = delete;

    pid_t pid() const { return pid_; }
    // Empty when the process started.
    const std::string& start_error() const { return start_error_; }
    bool running();
    // Sends `signal_number` if the process still runs.
    void send_signal(int signal_number);
    // Kills the process with SIGKILL and reaps it.
    void kill_now();
    // SIGTERM, then SIGKILL if it still runs after `grace_seconds` (a hang
    // guard); reaped either way. Its exit status as wait_exit gives it.
    std::optional<int> stop(double grace_seconds);

    // Waits for the process to end, at most `timeout_seconds` (a hang
    // guard): its exit status, 128 + the signal for a killed process, or
    // nothing when it still runs.
    std::optional<int> wait_exit(double timeout_seconds);
    // What the kernel counted for the process and its reaped children
    // (wait4): CPU time and peak resident size. Only once it has been
    // reaped.
    const std::optional<rusage>& usage() const { return usage_; }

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
    // Records the status and usage of a process that wait4 returned.
    void reaped(int status, const rusage& usage);

    pid_t pid_ = -1;
    std::string start_error_;
    std::optional<int> status_;
    std::optional<rusage> usage_;
    std::string output_path_;
    std::string errors_path_;
    int output_pipe_ = -1;
    std::string buffered_;
};

}  // namespace velk::process
