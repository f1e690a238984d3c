/*
 * Spawns a program with its output going to two uniquely named files, and follows it by polling.
 * The one place that reaps the child is running(): it calls waitpid without blocking and keeps the
 * decoded status in status_, after which pid_ is neither polled nor signalled again. Waiting,
 * signalling, the search for error text and the destructor all go through it, so the exit status
 * is kept whichever of them first notices the end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace velk::test {

namespace {

// Folds both kinds of ending into one number, as a shell does: exit(3) gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Names are compared up to the first '='. With extra {"HOME=/x", "LANG"}, the inherited HOME and
// LANG are both dropped, then HOME=/x is appended and LANG stays unset.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string& x : extra) overridden = overridden || x.substr(0, x.find('=')) == name;
        if (!overridden) env.push_back(entry);
    }
    for (const std::string& x : extra) {
        if (x.find('=') != std::string::npos) env.push_back(x);  // "NAME" alone removes NAME
    }
    return env;
}

// The result points into `texts`, which must outlive it unchanged. The closing null is how
// posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The pid keeps test programs running in parallel apart, the counter keeps children of one test
// process apart.
std::string unique_suffix() {
    static std::atomic<int> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    // Written beside and renamed, so that a reader never sees half a file.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << std::strerror(errno);
}

child_process::child_process(const std::vector<std::string>& argv, const std::string& output_dir,
                             const std::vector<std::string>& extra_env) {
    const std::string base = output_dir + "/process-" + unique_suffix();
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with default signal handling and nothing blocked,
    // whatever the test process has set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_environment(extra_env);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    // posix_spawn returns the error number instead of setting errno, so `failed` is what strerror
    // gets below. It does no PATH search, and argv must hold at least the program.
    const int failed = posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, arg_pointers.data(),
                                   env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(failed);
    }
}

child_process::~child_process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(30);
    }
}

// Once status_ is set the pid may belong to another process, so it is not asked about again. A
// waitpid error counts as not running and leaves status_ empty.
bool child_process::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return done == 0;
}

void child_process::send_signal(int signal_number) {
    // A child that ends just after the check is still an unreaped zombie, so its pid cannot have
    // been reused and the signal reaches no stranger.
    if (running()) ::kill(pid_, signal_number);
}

std::optional<int> child_process::wait_exit(double timeout_seconds) {
    // The condition is tried before the clock is looked at, so a timeout of 0 still polls once. On
    // a timeout status_ is simply empty.
    eventually([&] { return !running(); }, timeout_seconds);
    return status_;
}

std::string child_process::output() const { return read_file(out_path_); }
std::string child_process::errors() const { return read_file(err_path_); }

bool child_process::wait_for_error_text(const std::string& text, double timeout_seconds) {
    bool found = false;
    eventually(
        [&] {
            found = errors().find(text) != std::string::npos;
            return found || !running();
        },
        timeout_seconds);
    // The process may have written the text just before ending.
    return found || errors().find(text) != std::string::npos;
}

run_result run_program(const std::vector<std::string>& argv, const std::string& output_dir,
                       const std::vector<std::string>& extra_env, double timeout_seconds) {
    child_process child(argv, output_dir, extra_env);
    run_result result;
    // On a timeout the output read below is what the child has written so far; it is killed when
    // `child` goes out of scope.
    result.exit_code = child.wait_exit(timeout_seconds).value_or(-1);
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

}  // namespace velk::test
