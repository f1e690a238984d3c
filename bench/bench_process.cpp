// SPDX-License-Identifier: Apache-2.0
#include "bench_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo_settings.h"

#ifndef VELK_AGENT_PATH
#define VELK_AGENT_PATH "VelkMessageServicesAgent"
#endif

namespace velk::bench {

namespace {

// Hang guards only: a healthy server listens, and exits on SIGTERM, within
// milliseconds.
constexpr auto kListenDeadline = std::chrono::seconds(10);
constexpr double kExitGraceSeconds = 5.0;
// With the 10 s deadline this allows roughly 5000 probes at most, and a server that begins to
// listen is noticed about one pause late.
constexpr auto kPollPause = std::chrono::milliseconds(2);

void show_log(const velk::process::spawned_process& process) {
    std::istringstream in(process.output());
    std::string line;
    while (std::getline(in, line)) std::fprintf(stderr, "  %s\n", line.c_str());
}

// Both streams name the same file, so what the child printed before failing is found in one place.
// An empty `cpus` leaves the child unpinned.
velk::process::child_options log_options(const std::string& log_path, std::vector<int> cpus) {
    velk::process::child_options options;
    options.output_path = log_path;
    options.errors_path = log_path;
    options.parent_death_signal = SIGTERM;
    options.cpus = std::move(cpus);
    return options;
}

int parse_cpu(const std::string& text) {
    char* end = nullptr;
    const long cpu = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test: strtol would return 0 with `end` at the terminator, which
    // reads as processor 0. "3x" stops at the x and gives -1; a number too large for long
    // saturates and fails the upper bound.
    if (text.empty() || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE) return -1;
    return static_cast<int>(cpu);
}

}  // namespace

pinning pinning_from_environment() {
    const char* text = std::getenv("VELK_BENCH_PIN");
    if (text == nullptr || *text == '\0') return {};
    const std::string setting = text;
    const size_t comma = setting.find(',');
    pinning pin;
    // The first comma splits: "2,3" gives client 2 and server 3. "2" leaves both at -1, and
    // "1,2,3" fails because "2,3" is no number. A half-valid setting ends the program, so testing
    // `client` alone is enough in pinned().
    if (comma != std::string::npos) {
        pin.client = parse_cpu(setting.substr(0, comma));
        pin.server = parse_cpu(setting.substr(comma + 1));
    }
    if (pin.client < 0 || pin.server < 0) {
        std::fprintf(stderr, "bench: VELK_BENCH_PIN=%s is not CLIENT_CPU,SERVER_CPU\n", text);
        std::exit(2);
    }
    return pin;
}

std::vector<int> cpu_list(int cpu) { return cpu < 0 ? std::vector<int>{} : std::vector<int>{cpu}; }

// Call it directly after the failed call, before anything else can change errno. abort() runs no
// destructors, so a service_directory is left on disk.
void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

bool accepts_connections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminator must fit too. A path that is too long counts as not listening, so
    // served_process would wait out its whole deadline on it.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    // Any connect failure, such as a missing socket file or a refusal, means "not yet" to a
    // polling caller.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

service_directory::service_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    // mkdtemp has replaced the X's in place, so `pattern` now holds the real name.
    path_ = pattern;
    ::setenv("LUMO_SERVICE_DIR", path_.c_str(), 1);
    lumo_settings_reload();
}

service_directory::~service_directory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

served_process::served_process(const std::vector<std::string>& argv, const std::string& socket_path,
                               const std::string& log_path, std::vector<int> cpus)
    : process_(argv, log_options(log_path, std::move(cpus))) {
    if (!process_.start_error().empty()) throw std::runtime_error(process_.start_error());
    const auto deadline = std::chrono::steady_clock::now() + kListenDeadline;
    while (!accepts_connections(socket_path)) {
        // Sampled once, so that the decision to give up and the wording of the exception agree.
        const bool ended = !process_.running();
        if (ended || std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "bench: %s's log:\n", argv[0].c_str());
            show_log(process_);
            // A constructor that throws never gets its own destructor run, so the child is stopped
            // here.
            process_.stop(kExitGraceSeconds);
            throw std::runtime_error(argv[0] + (ended ? " exited before listening at " : " does not listen at ") +
                                     socket_path);
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

served_process::~served_process() { process_.stop(kExitGraceSeconds); }

// `dir` must outlive the returned process, whose socket and log lie inside it.
std::unique_ptr<served_process> start_built_in_agent(const service_directory& dir) {
    return std::make_unique<served_process>(std::vector<std::string>{VELK_AGENT_PATH},
                                            dir.socket_path(VelkMessageServicesAgentServiceName),
                                            dir.path() + "/agent.log", std::vector<int>{});
}

void raise_own_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Raising the soft limit up to the hard one needs no privilege. Failure is ignored and leaves
    // the old limit; children started later inherit the new one.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

long long option_value(int argc, char** argv, const char* name, long long fallback) {
    const size_t length = std::strlen(name);
    for (int i = 2; i < argc; ++i) {
        // The '=' test rejects longer names: for "clients", "clients=64" gives 64 but
        // "clients_max=5" is passed over. The first match wins, and a value without digits gives
        // 0, not `fallback`.
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            return std::strtoll(argv[i] + length + 1, nullptr, 10);
        }
    }
    return fallback;
}

}  // namespace velk::bench
