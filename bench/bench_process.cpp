// SPDX-License-Identifier: Apache-2.0
#include "bench_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lumo/lumo_settings.h"

namespace velk::bench {

namespace {

// Hang guards only: a healthy server listens, and exits on SIGTERM, within
// milliseconds.
constexpr auto kListenDeadline = std::chrono::seconds(10);
constexpr auto kExitDeadline = std::chrono::seconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(2);

bool accepts_connections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void show_log(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) std::fprintf(stderr, "  %s\n", line.c_str());
}

bool reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

int server_cpu_from_environment() {
    const char* text = std::getenv("VELK_BENCH_SERVER_CPU");
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    const long cpu = std::strtol(text, &end, 10);
    if (*end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) {
        std::fprintf(stderr, "bench: ignoring VELK_BENCH_SERVER_CPU=%s (not a processor number)\n", text);
        return -1;
    }
    return static_cast<int>(cpu);
}

void bind_to_cpu(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

service_directory::service_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    path_ = pattern;
    ::setenv("LUMO_SERVICE_DIR", path_.c_str(), 1);
    lumo_settings_reload();
}

service_directory::~service_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

served_process::served_process(const std::vector<std::string>& argv, const std::string& socket_path,
                               const std::string& log_path) {
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) die("opening a server log");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int cpu = server_cpu_from_environment();
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
        // The child: only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        bind_to_cpu(cpu);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(log);
    const auto deadline = std::chrono::steady_clock::now() + kListenDeadline;
    while (!accepts_connections(socket_path)) {
        if (reaped(pid_)) {
            pid_ = -1;
            std::fprintf(stderr, "bench: %s exited before listening at %s\n", argv[0].c_str(), socket_path.c_str());
            show_log(log_path);
            std::abort();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "bench: %s does not listen at %s\n", argv[0].c_str(), socket_path.c_str());
            show_log(log_path);
            std::abort();
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

served_process::~served_process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    while (!reaped(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

}  // namespace velk::bench
