/*
 * Gives a test its own service directory and runs the agent as a child process whose standard
 * output comes back through a pipe. The directory must be set up before an agent is started, since
 * the child inherits the environment variable set there. Output gathers in one buffer shared by
 * the waiting and the non-waiting reader, so calls to the two can be mixed without losing text.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "lumo/lumo_settings.h"

extern char** environ;

namespace integration {

// A hang guard only: a healthy agent answers in milliseconds.
constexpr int kLineDeadlineMs = 10000;

service_directory::service_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-integration-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = pattern;
    setenv("LUMO_SERVICE_DIR", path_.c_str(), 1);
    lumo_settings_reload();
}

service_directory::~service_directory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

agent_process::agent_process(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the agent; the copy that dup2 makes as its
    // standard output stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> all{VELK_TEST_AGENT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must not change before the spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, VELK_TEST_AGENT_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the pipe would never report end of file after the agent exits.
    close(pipe_fds[1]);
    output_ = pipe_fds[0];
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << spawned;
        pid_ = -1;
    }
}

agent_process::~agent_process() {
    kill_now();
    if (output_ >= 0) close(output_);
}

std::string agent_process::next_line() {
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        pollfd ready{output_, POLLIN, 0};
        // The limit applies to each wait, so partial output starts it anew.
        if (poll(&ready, 1, kLineDeadlineMs) <= 0) return "";
        char chunk[256];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0) return "";
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

bool agent_process::try_line(std::string& line) {
    pollfd ready{output_, POLLIN, 0};
    while (buffered_.find('\n') == std::string::npos && poll(&ready, 1, 0) > 0) {
        char chunk[256];
        const ssize_t got = read(output_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffered_.append(chunk, static_cast<size_t>(got));
    }
    if (buffered_.find('\n') == std::string::npos) return false;
    // A whole line is buffered by now, so this cannot wait.
    line = next_line();
    return true;
}

void agent_process::kill_now() {
    // Also keeps -1 away from kill(), which would signal every process it may.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::unique_ptr<agent_process> start_agent(const std::vector<std::string>& args) {
    auto agent = std::make_unique<agent_process>(args);
    const std::string first = agent->next_line();
    if (first != "ready") {
        ADD_FAILURE() << "the test agent did not get ready (said \"" << first << "\")";
        // Returning null destroys the agent object, which kills the process.
        return nullptr;
    }
    return agent;
}

}  // namespace integration
