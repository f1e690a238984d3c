// SPDX-License-Identifier: Apache-2.0
#include "child_process_core.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "eventually.h"

// Starts a program with fork and execve, then watches, signals and reaps it and hands back its
// output. The constructor prepares arguments, environment and descriptors before the fork; the
// child applies that plan and execs, and a close-on-exec pipe tells the parent whether it got
// there. From then on pid_ and status_ hold the state: running() polls wait4, and the methods that
// signal or wait go through it, so a reaped pid is not used again. Output is read from the files,
// or gathered from the pipe in buffered_ until a newline completes a line.
extern char** environ;

namespace velk::process {

namespace {

// An exit code passes through as it is, and death by SIGKILL (9) gives 137. A status that is
// neither gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Without an '=' find gives npos and substr keeps the whole entry, so a bare "NAME" is its own
// name.
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// An inherited entry goes when a change names it, whether to set or to remove it; then the changes
// with an '=' are appended. With FOO=1 inherited, {"FOO=2"} leaves FOO=2 and {"FOO"} leaves no
// FOO.
std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool changed = false;
        for (const std::string& c : changes) changed = changed || variable_name(c) == variable_name(entry);
        if (!changed) env.push_back(entry);
    }
    for (const std::string& c : changes) {
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return env;
}

// The pointers reach into the strings of `texts`, which must stay alive and unchanged while they
// are used. The closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The pid keeps processes sharing a directory apart, the counter the calls within one process.
std::string unique_suffix() {
    static std::atomic<int> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void close_descriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int open_for_writing(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything the child needs between fork and exec, prepared beforehand:
// there it may make only async-signal-safe calls.
struct start_plan {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int input = -1;   // each -1: inherited
    int output = -1;
    int errors = -1;
    int report = -1;  // write end of the pipe that carries exec's errno
    // Taken before the fork, for the child to compare with getppid().
    pid_t parent = -1;
    int death_signal = 0;
    bool bind = false;
    cpu_set_t cpus{};
    const int* inherited = nullptr;
    size_t inherited_count = 0;
};

// Makes `fd` the child's descriptor `target`, open across exec.
bool place(int fd, int target) {
    if (fd < 0) return true;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared directly.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_in_child(const start_plan& plan) {
    // Saved first, because write may change errno.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(plan.report, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void become_child(const start_plan& plan) {
    if (plan.death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(plan);
        // The parent ended before the signal was asked for: none would come.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (plan.bind && ::sched_setaffinity(0, sizeof plan.cpus, &plan.cpus) != 0) fail_in_child(plan);
    if (!place(plan.input, STDIN_FILENO) || !place(plan.output, STDOUT_FILENO) || !place(plan.errors, STDERR_FILENO)) {
        fail_in_child(plan);
    }
    // Placing a descriptor on its own number clears its close-on-exec flag; done in the child,
    // this leaves the parent's flag set.
    for (size_t i = 0; i < plan.inherited_count; ++i) {
        if (!place(plan.inherited[i], plan.inherited[i])) fail_in_child(plan);
    }
    // An ignored signal would stay ignored across execve, so each action is set back here.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(s, &action, nullptr);  // refused for SIGKILL, SIGSTOP and the C library's own
    }
    // Unblocked only after the actions are back to default; otherwise a pending signal could run
    // one of the starting process's handlers in the child.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.argv[0], plan.argv, plan.envp);
    fail_in_child(plan);
}

}  // namespace

child_options output_files_in(const std::string& dir) {
    const std::string base = dir + "/process-" + unique_suffix();
    child_options options;
    options.output_path = base + ".out";
    options.errors_path = base + ".err";
    return options;
}

child_options piped_output() {
    child_options options;
    options.output_pipe = true;
    return options;
}

std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A pipe wins over a path: output_path_ then stays empty and output() gives "". The constructor
// returns once the child has exec'd or failed to.
spawned_process::spawned_process(std::vector<std::string> argv, child_options options)
    : output_path_(options.output_pipe ? std::string() : options.output_path), errors_path_(options.errors_path) {
    if (argv.empty()) {
        start_error_ = "no program to start";
        return;
    }
    std::vector<std::string> env = merged_environment(options.environment);
    std::vector<char*> arg_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);

    start_plan plan;
    plan.argv = arg_pointers.data();
    plan.envp = env_pointers.data();
    plan.parent = ::getpid();
    plan.death_signal = options.parent_death_signal;
    CPU_ZERO(&plan.cpus);
    // Numbers the set has no bit for are skipped; when none is left, the child stays unbound.
    for (const int cpu : options.cpus) {
        if (cpu >= 0 && cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &plan.cpus);
            plan.bind = true;
        }
    }
    plan.inherited = options.inherited_descriptors.data();
    plan.inherited_count = options.inherited_descriptors.size();
    int pipe_fds[2] = {-1, -1};
    int report_fds[2] = {-1, -1};
    plan.input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (options.output_pipe) {
        if (::pipe2(pipe_fds, O_CLOEXEC) == 0) plan.output = pipe_fds[1];
    } else if (!output_path_.empty()) {
        plan.output = open_for_writing(output_path_);
    }
    if (!errors_path_.empty()) {
        // With one path both streams share one descriptor and so one file offset; two separate
        // opens would write over each other's text.
        plan.errors = errors_path_ == output_path_ ? plan.output : open_for_writing(errors_path_);
    }
    const bool wants_output = options.output_pipe || !output_path_.empty();
    const bool prepared = plan.input >= 0 && (!wants_output || plan.output >= 0) &&
                          (errors_path_.empty() || plan.errors >= 0) && ::pipe2(report_fds, O_CLOEXEC) == 0;
    // Kept at once, before later calls can change errno; fork_error below is kept for the same
    // reason.
    const int prepare_error = errno;
    plan.report = report_fds[1];

    if (prepared) {
        pid_ = ::fork();
        if (pid_ == 0) become_child(plan);
    }
    const int fork_error = errno;
    // A shared descriptor is closed once, by the next line.
    if (plan.errors != plan.output) close_descriptor(plan.errors);
    close_descriptor(plan.output);
    close_descriptor(plan.input);
    // Must come before the read below: while the parent held a write end, that read would not see
    // end of file after a successful exec.
    close_descriptor(report_fds[1]);
    output_pipe_ = pipe_fds[0];
    if (!prepared || pid_ < 0) {
        close_descriptor(report_fds[0]);
        pid_ = -1;
        start_error_ = "cannot start " + argv[0] + ": " + std::strerror(prepared ? fork_error : prepare_error);
        return;
    }
    // Empty at exec; the child's errno when it could not get there.
    int child_error = 0;
    // The read blocks until exec closes the child's write end (0 bytes, the program runs) or the
    // child sends its errno (the size of an int, it failed).
    ssize_t got = 0;
    do {
        got = ::read(report_fds[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close_descriptor(report_fds[0]);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        // The failed child is reaped here, since with pid_ at -1 running() and kill_now() pass it
        // over.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        start_error_ = "cannot start " + argv[0] + ": " + std::strerror(child_error);
    }
}

spawned_process::~spawned_process() {
    kill_now();
    close_descriptor(output_pipe_);
}

void spawned_process::reaped(int status, const rusage& usage) {
    status_ = decode_status(status);
    usage_ = usage;
}

bool spawned_process::running() {
    // A reaped pid may already belong to another process, so wait4 is not asked about it again.
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    rusage usage{};
    // With WNOHANG, 0 means it still runs. An error counts as not running and leaves status_
    // empty.
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
        reaped(status, usage);
        return false;
    }
    return done == 0;
}

void spawned_process::send_signal(int signal_number) {
    // A child that has not been reaped keeps its pid, so the number cannot pass to another process
    // between the check and the kill.
    if (running()) ::kill(pid_, signal_number);
}

void spawned_process::kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    do {
        done = ::wait4(pid_, &status, 0, &usage);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) reaped(status, usage);
}

// When the process is already gone nothing is sent and the stored status comes back. A program
// that SIGTERM (15) ends gives 143, one that had to be killed gives 137.
std::optional<int> spawned_process::stop(double grace_seconds) {
    send_signal(SIGTERM);
    if (!wait_exit(grace_seconds)) kill_now();
    return status_;
}

std::optional<int> spawned_process::wait_exit(double timeout_seconds) {
    // The result is not needed: running() stores status_ when it reaps. A timeout of 0 still
    // checks once.
    velk::test::eventually([&] { return !running(); }, timeout_seconds);
    return status_;
}

bool spawned_process::read_available(int timeout_ms) {
    if (output_pipe_ < 0) return false;
    pollfd ready{output_pipe_, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, timeout_ms);
    } while (polled < 0 && errno == EINTR);
    // poll also wakes when the last writer has gone; read then gives 0, which is reported as false
    // below.
    if (polled <= 0) return false;
    char chunk[256];
    const ssize_t got = ::read(output_pipe_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(got));
    return true;
}

// Looks in buffered_ before it reads, so lines that arrived together come out one by one:
// "a\nb\nc" gives "a", then "b", and "c" waits for its newline.
bool spawned_process::try_line(std::string& line) {
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        if (!read_available(0)) return false;
    }
}

std::string spawned_process::read_line(double timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        std::string line;
        if (try_line(line)) return line;
        // Worked out anew each turn, so that output arriving in small pieces shares one deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_available(static_cast<int>(left.count()))) return "";
    }
}

std::string spawned_process::output() const { return output_path_.empty() ? "" : whole_file(output_path_); }
std::string spawned_process::errors() const { return errors_path_.empty() ? "" : whole_file(errors_path_); }

bool spawned_process::wait_for_error_text(const std::string& text, double timeout_seconds) {
    bool found = false;
    velk::test::eventually(
        [&] {
            // The whole file is read again on each try, so text that arrives in pieces is still
            // found.
            found = errors().find(text) != std::string::npos;
            return found || !running();
        },
        timeout_seconds);
    // The process may have written the text just before ending.
    return found || errors().find(text) != std::string::npos;
}

}  // namespace velk::process
