// SPDX-License-Identifier: Apache-2.0
// What one attached monitor costs the agent: the throughput of a client
// with 256 requests in flight against the real agent, with no monitor and
// with `velkctl monitor` attached (printing to /dev/null), in interleaved
// rounds so that both see the same machine. Prints each round, the medians
// and their same-round ratio, and whether the target (within 5%) is met.
// Beside each throughput, the agent's CPU time per request (its process's
// CPU clock): on a loaded machine the monitor's own work (velkctl printing)
// takes processors that the client and the agent would otherwise have, which
// moves the throughput but not the agent's cost per request.
// A figure printer, not a test: it asserts nothing about speed.
//
//   velk_bench_monitor [--quick] [--rounds=N]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_clients.h"
#include "bench_measure.h"
#include "bench_messages.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "orv/OrvFoundation.h"
#include "protocol/agent_request.h"
#include "protocol/agent_vocabulary.h"

using namespace velk::bench;

namespace {

constexpr size_t kInFlight = 256;

// An entry of the agent's status with its activity.
int64_t status_entry(lumo_connection_t connection, const char* key) {
    const lumo_ref request = lumo_ref::adopt(velk::protocol::make_activity_status_request());
    int64_t value = -1;
    bool done = false;
    lumo_connection_send_message_with_reply(connection, request.get(), lumo_get_main_queue(),
                                            [&](lumo_object_t reply) {
                                                value = lumo_dictionary_get_int64(reply, key);
                                                done = true;
                                            });
    lumo_main_queue_run_until([&] { return done; }, 30.0);
    return value;
}

int64_t monitors_attached(lumo_connection_t connection) {
    return status_entry(connection, velk::protocol::kStatusMonitorsKey);
}

// `velkctl monitor` attached to the agent until destroyed.
std::unique_ptr<velk::process::spawned_process> attach_monitor(lumo_connection_t connection) {
    velk::process::child_options options;
    options.output_path = "/dev/null";
    // Off the client's and the agent's processors when they are pinned: a
    // monitor is another program on the machine, not a share of theirs.
    const pinning pin = pinning_from_environment();
    if (pin.pinned()) {
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (int cpu = 0; cpu < processors; ++cpu) {
            if (cpu != pin.client && cpu != pin.server) options.cpus.push_back(cpu);
        }
    }
    auto monitor = std::make_unique<velk::process::spawned_process>(
        velk::process::command_line(VELKCTL_PATH, {"monitor"}), options);
    for (int i = 0; i < 3000 && monitors_attached(connection) != 1; ++i) ::usleep(1000);
    if (monitors_attached(connection) != 1) die("velkctl monitor did not attach");
    return monitor;
}

void detach_monitor(std::unique_ptr<velk::process::spawned_process>& monitor, lumo_connection_t connection) {
    (void)monitor->stop(10.0);
    monitor.reset();
    for (int i = 0; i < 3000 && monitors_attached(connection) != 0; ++i) ::usleep(1000);
}

struct side_figures {
    double per_second = 0;
    double agent_cpu_us = 0;  // the agent's CPU time per request
};

// Requests per second with kInFlight outstanding, and the agent's CPU per
// request meanwhile.
side_figures throughput(lumo_connection_t connection, lumo_object_t request, size_t count, pid_t agent) {
    const double cpu_before = process_cpu_seconds(agent);
    const auto start = std::chrono::steady_clock::now();
    if (!lumo_pipelined(connection, request, count, kInFlight)) die("a reply was not the typical answer");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = process_cpu_seconds(agent) - cpu_before;
    return side_figures{static_cast<double>(count) / took.count(), cpu * 1e6 / static_cast<double>(count)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = std::getenv("VELK_BENCH_QUICK") != nullptr && std::strcmp(std::getenv("VELK_BENCH_QUICK"), "1") == 0;
    int rounds = std::getenv("VELK_BENCH_ROUNDS") != nullptr ? std::atoi(std::getenv("VELK_BENCH_ROUNDS")) : 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(arg.c_str() + 9);
        } else if (arg.rfind("--", 0) == 0) {
            // velk_bench's other options (--pin, --connections, ...) are not this one's.
        }
    }
    if (rounds < 1) rounds = 1;
    const size_t count = quick ? 40000 : 200000;

    bench_world& world = bench_world::get();
    (void)world.center_served_by(agent_kind::real_agent);
    const lumo_ref connection = lumo_ref::adopt(OrvLumoCreateConnectionForServiceWithQueue(
        0, 0, VelkMessageServicesAgentServiceName, lumo_get_main_queue(), 0, 0));
    if (!connection) die("cannot connect to the agent");
    const lumo_ref request = lumo_ref::adopt(make_route_request());
    const pid_t agent = static_cast<pid_t>(status_entry(connection.get(), velk::protocol::kStatusPidKey));
    (void)throughput(connection.get(), request.get(), count / 10, agent);  // warm-up

    std::vector<double> none, with, ratios, cpu_none, cpu_with, cpu_ratios;
    std::printf("== velk_bench_monitor: %zu requests, %zu in flight, %d rounds%s\n", count, kInFlight, rounds,
                pinning_from_environment().pinned() ? " (pinned)" : "");
    std::printf("%-6s %16s %16s %8s %14s %14s %8s\n", "round", "no monitor /s", "one monitor /s", "ratio",
                "agent us/req", "with monitor", "ratio");
    for (int r = 0; r < rounds; ++r) {
        // The order alternates, so that neither side always runs first.
        side_figures plain, watched;
        for (int side = 0; side < 2; ++side) {
            const bool monitored = (side == 0) == (r % 2 == 1);
            std::unique_ptr<velk::process::spawned_process> monitor;
            if (monitored) monitor = attach_monitor(connection.get());
            if (monitored && std::getenv("VELK_BENCH_MONITOR_STALLED") != nullptr) monitor->send_signal(SIGSTOP);
            const side_figures rate = throughput(connection.get(), request.get(), count, agent);
            if (monitored) {
                watched = rate;
                monitor->send_signal(SIGCONT);
                detach_monitor(monitor, connection.get());
            } else {
                plain = rate;
            }
        }
        none.push_back(plain.per_second);
        with.push_back(watched.per_second);
        ratios.push_back(watched.per_second / plain.per_second);
        cpu_none.push_back(plain.agent_cpu_us);
        cpu_with.push_back(watched.agent_cpu_us);
        cpu_ratios.push_back(watched.agent_cpu_us / plain.agent_cpu_us);
        std::printf("%-6d %16.0f %16.0f %8.3f %14.3f %14.3f %8.3f\n", r + 1, plain.per_second, watched.per_second,
                    ratios.back(), plain.agent_cpu_us, watched.agent_cpu_us, cpu_ratios.back());
    }
    const double ratio = median(ratios);
    std::printf("median %16.0f %16.0f %8.3f %14.3f %14.3f %8.3f\n", median(none), median(with), ratio,
                median(cpu_none), median(cpu_with), median(cpu_ratios));
    std::printf("same-round throughput ratio: min %.3f, max %.3f; agent CPU per request ratio: min %.3f, max %.3f\n",
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
                *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));
    std::printf("target: throughput at %zu in flight with one monitor within 5%% of none: %s\n", kInFlight,
                ratio >= 0.95 ? "met" : "missed");
    return 0;
}
