// SPDX-License-Identifier: Apache-2.0
#include "bench_driver.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench_measure.h"

namespace velk::bench {

namespace {

// Far beyond the longest pair (tens of seconds).
constexpr unsigned kServerTimeLimitSeconds = 900;

// Accepts the text only when the decimal number runs to its very end: "12x" leaves `end` on the x
// and fails. Empty text needs its own test, because there `end` already sits on the terminator.
// `out` is left untouched on failure.
bool parse_size(const std::string& text, size_t& out) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return false;
    out = static_cast<size_t>(value);
    return true;
}

// CPU seconds of the client and the server since the object was made.
class cpu_meter {
public:
    // Takes both starting readings at construction, so each phase makes its own meter just before
    // it starts its clock.
    explicit cpu_meter(pid_t server) : server_(server), client_start_(own_cpu_seconds()), server_start_(server_cpu()) {}
    double client() const { return own_cpu_seconds() - client_start_; }
    double server() const { return server_cpu() - server_start_; }

private:
    // Without a server pid each reading is 0, so the server's CPU figures come out as 0 rather
    // than failing.
    double server_cpu() const { return server_ > 0 ? process_cpu_seconds(server_) : 0.0; }
    // Must stay declared before `server_start_`: members are initialized in declaration order, and
    // server_cpu() reads `server_`.
    pid_t server_;
    double client_start_;
    double server_start_;
};

// Nearest rank, with no interpolation; the samples must already be in ascending order. With 5
// samples p = 0.50 gives ceil(2.5) - 1 = index 2, the middle one; with 10 samples p = 0.99 gives
// index 9, the largest. No samples give 0.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(std::ceil(p * sorted.size())) - 1);
    return sorted[index];
}

// Runs `count` requests at `in_flight`, in slices so that no single call
// queues more than the transport's buffers were made for.
void pipelined_in_slices(transport& t, size_t count, size_t in_flight) {
    // A count of 250000 becomes calls of 100000, 100000 and 50000. Each call waits for its last
    // replies, so the pipeline drains briefly between slices.
    constexpr size_t kSlice = 100000;
    while (count > 0) {
        const size_t n = std::min(count, kSlice);
        t.pipelined(n, in_flight);
        count -= n;
    }
}

}  // namespace

// Ignoring SIGPIPE before the role is chosen covers the server too: a write to a closed connection
// then returns an error instead of killing the process.
int peer_main(int argc, char** argv, const char* usage,
              const std::function<void(const std::vector<std::string>&)>& serve, const transport_factory& make) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "serve") {
        // A server runs until velk_bench stops it; this bounds it should
        // velk_bench be killed before it can.
        ::alarm(kServerTimeLimitSeconds);
        // A matched role means argc is at least 2, so this range is valid, and empty when no ARGS
        // follow.
        serve(std::vector<std::string>(argv + 2, argv + argc));
    } else if (role == "client") {
        return client_main(argc, argv, 2, make);
    } else if (role == "many") {
        return many_main(argc, argv, 2, make);
    }
    std::fputs(usage, stderr);
    return 2;
}

// Zero is refused here and not in parse_size, which also reads options where 0 is meaningful, such
// as --warm-up=0.
size_t size_argument(const std::string& text) {
    size_t size = 0;
    if (!parse_size(text, size) || size == 0) {
        std::fprintf(stderr, "bench: bad size %s\n", text.c_str());
        std::exit(2);
    }
    return size;
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "bench client: %s\n", what);
    std::abort();
}

// Fields without an option keep their defaults, and a repeated option takes its last value. On
// failure the options already read stay in `plan`, so callers must give it up, as both mains do by
// returning 2.
bool parse_plan(int argc, char** argv, int first, client_plan& plan) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
            // Only the first argument may be a bare word, the peer's variant; a later one is an
            // error, and so is a "--name" without "=" in any position.
            if (i == first && arg.rfind("--", 0) != 0) {
                plan.kind = arg;
                continue;
            }
            std::fprintf(stderr, "bench client: unknown argument %s\n", arg.c_str());
            return false;
        }
        // For "--in-flight=256" `eq` is 11, so the name is the 9 characters after the dashes.
        // Splitting at the first "=" lets a value contain more of them.
        const std::string name = arg.substr(2, eq - 2);
        const std::string value = arg.substr(eq + 1);
        size_t number = 0;
        bool ok = true;
        if (name == "address") {
            plan.address = value;
        } else if (name == "schedule") {
            plan.schedule = value;
        } else if (name == "time-limit") {
            plan.time_limit = std::atof(value.c_str());
            // atof gives 0 for text that is no number, so this test rejects that as well as zero
            // and negative limits.
            ok = plan.time_limit > 0;
        } else if (!parse_size(value, number)) {
            ok = false;
        } else if (name == "server-pid") {
            plan.server_pid = static_cast<pid_t>(number);
        } else if (name == "request-bytes") {
            plan.request_bytes = number;
        } else if (name == "reply-bytes") {
            plan.reply_bytes = number;
        } else if (name == "warm-up") {
            plan.warm_up = number;
        } else if (name == "latency-count") {
            plan.latency_count = number;
        } else if (name == "throughput-count") {
            plan.throughput_count = number;
        } else if (name == "total-count") {
            plan.total_count = number;
        } else if (name == "in-flight") {
            // At least one request must be allowed out, or no reply could ever let the next one
            // go.
            plan.in_flight = std::max<size_t>(number, 1);
        } else if (name == "ready-fd") {
            plan.ready_fd = static_cast<int>(number);
        } else if (name == "go-fd") {
            plan.go_fd = static_cast<int>(number);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "bench client: bad option %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

size_t transport::windowed(size_t, int64_t, int64_t) {
    check(false, "this peer has no many-connections client");
    // Not reached, since check(false) aborts; it only satisfies the return type.
    return 0;
}

int many_main(int argc, char** argv, int first, const transport_factory& make) {
    client_plan plan;
    if (!parse_plan(argc, argv, first, plan)) return 2;
    // The defaults -1 and "" stand for "not given"; the ordinary client does not need these three
    // options.
    if (plan.ready_fd < 0 || plan.go_fd < 0 || plan.schedule.empty()) {
        std::fprintf(stderr, "bench many: --ready-fd, --go-fd and --schedule are needed\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(static_cast<unsigned>(std::ceil(plan.time_limit)));
    std::unique_ptr<transport> t = make(plan);
    // Done before the ready byte is written, so that connecting and warming up stay outside the
    // measured window.
    t->pipelined(plan.warm_up, plan.in_flight);
    check(::write(plan.ready_fd, "r", 1) == 1, "cannot report ready");
    ::close(plan.ready_fd);
    // The go descriptor's end is the signal; the alarm bounds the wait.
    pollfd go{plan.go_fd, POLLIN, 0};
    // poll returns -1 when a signal interrupts it, hence the retry. It reports a hang-up even
    // though only POLLIN is asked for, so closing the other end of a pipe wakes it.
    while (::poll(&go, 1, -1) < 0) {
    }
    int64_t start = 0;
    int64_t end = 0;
    std::ifstream schedule(plan.schedule);
    // The file is opened only after the go signal, so the times may be written while clients are
    // still warming up. An empty or reversed window aborts.
    check(static_cast<bool>(schedule >> start >> end) && end > start, "cannot read the schedule");
    const size_t counted = t->windowed(plan.in_flight, start, end);
    std::printf("%zu\n", counted);
    std::fflush(stdout);
    t.reset();
    return 0;
}

// Phases run in a fixed order on one transport, and `sent` carries the running request count
// through them. The time limit is rounded up because alarm takes whole seconds and 0 would set no
// alarm: 0.4 becomes 1.
int client_main(int argc, char** argv, int first, const transport_factory& make) {
    client_plan plan;
    if (!parse_plan(argc, argv, first, plan)) return 2;
    // The whole client is bounded: SIGALRM's default action ends it.
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(static_cast<unsigned>(std::ceil(plan.time_limit)));

    // Made and touched before the warm-up's memory figures.
    std::vector<double> latencies(plan.latency_count, 0.0);
    std::unique_ptr<transport> t = make(plan);
    size_t sent = 0;
    // Warm-up: connections made, buffers and caches grown, both ways.
    for (size_t i = 0; i < plan.warm_up / 10; ++i) t->round_trip();
    pipelined_in_slices(*t, plan.warm_up, plan.in_flight);
    // The default warm_up of 10000 sends 11000 requests: 10000 pipelined and 1000 single round
    // trips.
    sent += plan.warm_up + plan.warm_up / 10;
    const long rss_warm = exact_rss_kb(0);
    // VmHWM is the peak resident size, so the difference taken at the end shows only growth beyond
    // what the warm-up already needed.
    const long peak_warm = status_kb(0, "VmHWM");
    const size_t sent_warm = sent;
    const long long client_faults_warm = minor_faults(0);
    // -1 marks "no server to read" and passes through faults_per_million as -1.0, distinct from a
    // true zero.
    const long long server_faults_warm = plan.server_pid > 0 ? minor_faults(plan.server_pid) : -1;

    // One in flight: each round trip timed alone.
    cpu_meter latency_cpu(plan.server_pid);
    const int64_t latency_start = monotonic_ns();
    for (size_t i = 0; i < plan.latency_count; ++i) {
        const int64_t begin = monotonic_ns();
        t->round_trip();
        // Nanoseconds to microseconds: 1500 ns is stored as 1.5.
        latencies[i] = static_cast<double>(monotonic_ns() - begin) * 1e-3;
    }
    // Spans the whole loop, clock reads included, so the mean derived from it can lie slightly
    // above the mean of the single samples.
    const double latency_seconds = static_cast<double>(monotonic_ns() - latency_start) * 1e-9;
    const double latency_client_cpu = latency_cpu.client();
    const double latency_server_cpu = latency_cpu.server();
    sent += plan.latency_count;
    // percentile needs this order. Sorting comes after the CPU readings so that its cost is not
    // charged to the latency phase.
    std::sort(latencies.begin(), latencies.end());

    // Many in flight.
    cpu_meter throughput_cpu(plan.server_pid);
    const int64_t throughput_start = monotonic_ns();
    pipelined_in_slices(*t, plan.throughput_count, plan.in_flight);
    const double throughput_seconds = static_cast<double>(monotonic_ns() - throughput_start) * 1e-9;
    const double client_cpu = throughput_cpu.client();
    const double server_cpu = throughput_cpu.server();
    sent += plan.throughput_count;

    // The rest up to the total, for the memory figures.
    if (sent < plan.total_count) {
        // With the defaults 231000 requests are sent by now, leaving 769000, which go out in eight
        // slices. These count for the memory and fault figures but not for throughput.
        pipelined_in_slices(*t, plan.total_count - sent, plan.in_flight);
        sent = plan.total_count;
    }
    const long rss_end = exact_rss_kb(0);
    const long peak_end = status_kb(0, "VmHWM");
    // Minor page faults per million requests after the warm-up: memory the
    // allocator gives back and takes again between batches shows here.
    const double after_warm = static_cast<double>(std::max<size_t>(sent - sent_warm, 1));
    // With the defaults 989000 requests follow the warm-up, so 1978 faults are reported as 2000
    // per million.
    const auto faults_per_million = [after_warm](long long before, long long after) {
        return before < 0 || after < 0 ? -1.0 : static_cast<double>(after - before) * 1e6 / after_warm;
    };
    const double client_faults = faults_per_million(client_faults_warm, minor_faults(0));
    const double server_faults =
        faults_per_million(server_faults_warm, plan.server_pid > 0 ? minor_faults(plan.server_pid) : -1);

    // The floor of 1 avoids dividing by zero when the phase was skipped. Half a second over 20000
    // round trips prints as a mean of 25 microseconds.
    const double n_latency = static_cast<double>(std::max<size_t>(plan.latency_count, 1));
    const double n_throughput = static_cast<double>(std::max<size_t>(plan.throughput_count, 1));
    std::printf(
        "{\"p50_us\":%.3f,\"p99_us\":%.3f,\"mean_us\":%.3f,"
        "\"latency_client_cpu_us\":%.4f,\"latency_server_cpu_us\":%.4f,"
        "\"throughput_rps\":%.1f,\"client_cpu_us\":%.4f,\"server_cpu_us\":%.4f,"
        "\"rss_warm_kb\":%ld,\"peak_warm_kb\":%ld,\"rss_end_kb\":%ld,\"peak_rss_kb\":%ld,"
        "\"rss_growth_kb\":%ld,\"peak_growth_kb\":%ld,"
        "\"client_minor_faults_per_m\":%.1f,\"server_minor_faults_per_m\":%.1f,\"requests\":%zu}\n",
        percentile(latencies, 0.50), percentile(latencies, 0.99), latency_seconds * 1e6 / n_latency,
        latency_client_cpu * 1e6 / n_latency, latency_server_cpu * 1e6 / n_latency,
        n_throughput / throughput_seconds, client_cpu * 1e6 / n_throughput, server_cpu * 1e6 / n_throughput,
        rss_warm, peak_warm, rss_end, peak_end, rss_end - rss_warm, peak_end - peak_warm, client_faults,
        server_faults, sent);
    // Flushed before the transport is torn down, so the figures are already out whatever the
    // teardown does.
    std::fflush(stdout);
    t.reset();
    return 0;
}

}  // namespace velk::bench
