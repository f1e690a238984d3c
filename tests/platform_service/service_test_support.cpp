#include "service_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "orv/OrvFoundation.h"

namespace service_test {

bool run_until(const std::function<bool()>& done) { return lumo_main_queue_run_until(done, kHangGuardSeconds); }

bool poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        (void)lumo_main_queue_run_until(done, 0.01);
    }
    return true;
}

void run_for(double seconds) { (void)lumo_main_queue_run_until([] { return false; }, seconds); }

scoped_env::scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_old_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
    lumo_settings_reload();
}

scoped_env::~scoped_env() {
    if (had_old_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
    lumo_settings_reload();
}

void service_fixture::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumo-svc-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    dir_env_ = std::make_unique<scoped_env>("LUMO_SERVICE_DIR", dir_);
}

void service_fixture::TearDown() {
    // Whatever the test left posted runs now, not in the next test.
    lumo_main_queue_drain();
    dir_env_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string service_fixture::unique_name(const char* hint) {
    static std::atomic<int> counter{0};
    return std::string("test.") + hint + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

std::string peer_program() { return LUMO_TEST_PEER_PATH; }

peer_process::peer_process(const std::vector<std::string>& args) {
    start(peer_program(), args);
    ready_ = read_line() == "ready";
}

peer_process::peer_process(const std::string& program, const std::vector<std::string>& args, bool wait_ready) {
    start(program, args);
    if (wait_ready) ready_ = read_line() == "ready";
}

void peer_process::start(const std::string& program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_storage;
    argv_storage.push_back(program);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
}

peer_process::~peer_process() {
    kill_now();
    (void)wait_exit();
    if (out_ >= 0) ::close(out_);
}

std::string peer_process::read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardSeconds);
    while (out_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char c = 0;
        const ssize_t n = ::read(out_, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

void peer_process::kill_now() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int peer_process::wait_exit() {
    if (pid_ <= 0) return -1;
    if (reaped_) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardSeconds);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return status;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    if (entries.size() <= static_cast<size_t>(tag)) entries.resize(static_cast<size_t>(tag) + 1);
    return entries[static_cast<size_t>(tag)];
}

lumo_handler_t reply_log::handler(int tag) {
    (void)at(tag);
    return [this, tag](lumo_object_t reply) {
        at(tag).push_back(entry{lumo_get_type(reply), lumo_retain(reply), ++*sequence});
        ++total_;
    };
}

int reply_log::calls(int tag) { return static_cast<int>(at(tag).size()); }

int captured_lumo_lines_containing(const std::string& text) {
    int found = 0;
    for (const log_record& record : log_capture_snapshot()) {
        if (record.sink == log_sink::lumo && record.message.find(text) != std::string::npos) ++found;
    }
    return found;
}

std::string captured_lumo_lines() {
    std::string all;
    for (const log_record& record : log_capture_snapshot()) {
        if (record.sink == log_sink::lumo) all += record.message + "\n";
    }
    return all;
}

}  // namespace service_test
