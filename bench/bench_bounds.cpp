// SPDX-License-Identifier: Apache-2.0
// What the agent holds for its clients, and whether a busy caller is still
// answered, in figures (against the real agent, started here with the
// environment this program has, so that LUMO_MEMORY_BUDGET_BYTES and the
// other settings can be tried by hand):
//
//   bench_bounds busy [--seconds=S] [--requests=N] [--guid-bytes=B]
//       a caller makes N route requests through the center (default one,
//       with a GUID of B bytes, default 3,000,000; with N > 1 each GUID is
//       short), runs its main queue for one 1 ms turn, is busy S seconds
//       (default 7), then runs it again: how many were answered and how
//       many lost.
//   bench_bounds crowd [--clients=N] [--seconds=S]
//       N raw clients (default 1,000) pipeline route requests and never read
//       their replies for S seconds (default 20), while a well-behaved
//       client asks one request after another: the agent's resident size
//       before and at its peak (VmHWM), the crowd closed, and the
//       well-behaved client's answers and longest wait.
//   bench_bounds monitors [--monitors=N] [--requests=R] [--pull]
//       N monitors attach (default 200) and never ask for more (or, with
//       --pull, ask again at each answer, as velkctl monitor does) while a
//       client makes R requests (default 20,000) 256 at a time: the agent's
//       resident size before, at its peak (VmHWM), and once they have left.
//
// Each ends with the agent's status (its activity included) as it stood.
// Prints figures and asserts none.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "bench_messages.h"
#include "bench_measure.h"
#include "bench_process.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "orv/OrvFoundation.h"
#include "lumo_json/lumo_json.h"
#include "protocol/agent_request.h"
#include "protocol/agent_vocabulary.h"
#include "raw_client.h"

namespace {

using velk::bench::option_value;
using velk::bench::raise_own_descriptor_limit;
using velk::bench::served_process;
using velk::bench::service_directory;
using velk::bench::start_built_in_agent;
using velk::bench::status_kb;
using steady = std::chrono::steady_clock;

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

lumo_connection_t connect_to_agent() {
    return OrvLumoCreateConnectionForServiceWithQueue(0, 0, VelkMessageServicesAgentServiceName,
                                                      lumo_get_main_queue(), 0, 0);
}

void run_for(double seconds) {
    lumo_main_queue_run_until([] { return false; }, seconds);
}

// The agent's status with its activity, on one line.
void print_status(const char* when) {
    const lumo_ref connection = lumo_ref::adopt(connect_to_agent());
    if (!connection) {
        std::printf("status %s: no connection\n", when);
        return;
    }
    const lumo_ref request = lumo_ref::adopt(velk::protocol::make_activity_status_request());
    lumo_ref reply;
    lumo_connection_send_message_with_reply(connection.get(), request.get(), lumo_get_main_queue(),
                                            [&](lumo_object_t object) { reply = lumo_ref::retain(object); });
    lumo_main_queue_run_until([&] { return static_cast<bool>(reply); }, 30.0);
    velk::json shown = velk::lumo_to_json(reply.get());
    // The figures of memory and clients; the times and the policy's are
    // other benchmarks' business.
    for (const char* key : {"version", "pid", "uptime", "requests", "policySource", "policyLoaded", "answers",
                            velk::protocol::kStatusTimesKey}) {
        shown.erase(key);
    }
    std::printf("status %s: %s\n", when, shown.dump().c_str());
    lumo_connection_cancel(connection.get());
}

// ---------------------------------------------------------------------------

int busy(double seconds, size_t requests, size_t guid_bytes) {
    service_directory dir;
    const std::unique_ptr<served_process> agent = start_built_in_agent(dir);
    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
    const std::string long_guid(guid_bytes, 'g');
    size_t answered = 0;
    size_t failed = 0;
    std::string first_failure;
    auto completion = [&](const VelkMessageServicesResult& result) {
        if (result.outcome == VelkMessageServicesOutcome::answered) {
            ++answered;
            return;
        }
        if (failed++ == 0) first_failure = VelkMessageServicesOutcomeName(result.outcome);
    };
    for (size_t i = 0; i < requests; ++i) {
        const std::string guid = requests == 1 ? long_guid : "m-" + std::to_string(i);
        center->requestRoutingForMessageGuidWithOutcome(guid.c_str(), "chat-0F3B7C2E", 0, completion);
    }
    run_for(0.001);
    const auto start = steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    lumo_main_queue_run_until([&] { return answered + failed == requests; }, 120.0);
    const std::chrono::duration<double> took = steady::now() - start;
    std::printf("busy %.0f s after %zu request%s (%s): %zu answered, %zu failed%s%s, all heard %.1f s after the busy "
                "time began\n",
                seconds, requests, requests == 1 ? "" : "s",
                requests == 1 ? (std::to_string(guid_bytes) + "-byte GUID").c_str() : "short GUIDs", answered, failed,
                failed != 0 ? ", the first " : "", first_failure.c_str(), took.count());
    print_status("after");
    return 0;
}

// ---------------------------------------------------------------------------

// A client that writes route requests as fast as the agent takes them and
// never reads a byte.
struct raw_writer {
    int fd = -1;
    size_t at = 0;  // of the bytes to send, already sent
};

int crowd(size_t clients, double seconds) {
    raise_own_descriptor_limit();
    service_directory dir;
    const std::unique_ptr<served_process> agent = start_built_in_agent(dir);
    run_for(0.3);
    const long before = status_kb(agent->pid(), "VmRSS");
    const std::string socket = dir.socket_path(VelkMessageServicesAgentServiceName);

    // Requests enough for many sweeps; each writer starts over when done:
    // {"command": "route", "error": 0, "GUID": "m-1"}, msgpack by hand.
    static const char kRouteBody[] = "\x83\xa7" "command" "\xa5" "route" "\xa5" "error" "\x00" "\xa4" "GUID" "\xa3" "m-1";
    const std::string body(kRouteBody, sizeof kRouteBody - 1);
    std::string batch;
    for (uint64_t serial = 1; serial <= 4096; ++serial) batch += velk::test::raw_request_bytes(serial, body);
    const lumo_ref request = lumo_ref::adopt(velk::bench::make_short_route_request());
    std::vector<raw_writer> writers;
    for (size_t i = 0; i < clients; ++i) {
        const int fd = velk::test::raw_connect(socket, true);
        if (fd < 0) break;
        const std::string hello = velk::test::raw_hello_bytes();
        (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        writers.push_back(raw_writer{fd, 0});
    }

    // The well-behaved client: one request in flight at a time.
    const lumo_ref polite = lumo_ref::adopt(connect_to_agent());
    size_t asked = 0;
    size_t answered = 0;
    double longest = 0;
    steady::time_point sent_at;
    bool in_flight = false;
    std::function<void()> ask = [&] {
        ++asked;
        in_flight = true;
        sent_at = steady::now();
        lumo_connection_send_message_with_reply(polite.get(), request.get(), lumo_get_main_queue(),
                                                [&](lumo_object_t reply) {
                                                    in_flight = false;
                                                    longest = std::max(
                                                        longest,
                                                        std::chrono::duration<double>(steady::now() - sent_at).count());
                                                    if (lumo_get_type(reply) == LUMO_TYPE_DICTIONARY) ++answered;
                                                });
    };

    size_t closed = 0;
    unsigned long long written = 0;
    const auto end = steady::now() + std::chrono::duration<double>(seconds);
    while (steady::now() < end) {
        for (raw_writer& w : writers) {
            if (w.fd < 0) continue;
            for (int tries = 0; tries < 4; ++tries) {
                const ssize_t n = ::send(w.fd, batch.data() + w.at, batch.size() - w.at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    written += static_cast<unsigned long long>(n);
                    w.at = (w.at + static_cast<size_t>(n)) % batch.size();
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
                ::close(w.fd);
                w.fd = -1;
                ++closed;
                break;
            }
        }
        if (!in_flight && polite) ask();
        run_for(0.002);
    }
    lumo_main_queue_run_until([&] { return !in_flight; }, 30.0);
    const long peak = status_kb(agent->pid(), "VmHWM");
    const long now = status_kb(agent->pid(), "VmRSS");
    std::printf("crowd of %zu never-reading clients for %.0f s (%.1f MB of requests written): agent resident size "
                "before %.1f MB, peak (VmHWM) %.1f MB, now %.1f MB; %zu of the crowd closed by the agent; the "
                "well-behaved client: %zu of %zu answered, longest wait %.3f s\n",
                writers.size(), seconds, static_cast<double>(written) / 1e6, mb(before), mb(peak), mb(now), closed,
                answered, asked, longest);
    print_status("after");
    for (raw_writer& w : writers) {
        if (w.fd >= 0) ::close(w.fd);
    }
    return 0;
}

// ---------------------------------------------------------------------------

int monitors(size_t count, size_t requests, bool pull) {
    raise_own_descriptor_limit();
    service_directory dir;
    const std::unique_ptr<served_process> agent = start_built_in_agent(dir);
    run_for(0.3);
    const long before = status_kb(agent->pid(), "VmRSS");
    const std::string socket = dir.socket_path(VelkMessageServicesAgentServiceName);

    // Never pulling: a raw socket that asks once (which attaches it) and
    // never reads. Pulling: a connection that asks again at each answer.
    const std::string monitor_body = "\x81\xa7" "command" "\xa7" "monitor";
    std::vector<int> raw;
    std::vector<lumo_ref> pulling;
    size_t batches = 0;
    size_t refused = 0;
    std::function<void(lumo_connection_t)> pull_from = [&](lumo_connection_t c) {
        const lumo_ref ask = lumo_ref::adopt(velk::protocol::make_monitor_request());
        lumo_connection_send_message_with_reply(c, ask.get(), lumo_get_main_queue(), [&, c](lumo_object_t reply) {
            // A monitor refused (past the agent's cap) stops, as velkctl does;
            // so does one whose connection ends.
            if (lumo_get_type(reply) != LUMO_TYPE_DICTIONARY) return;
            if (lumo_dictionary_get_string(reply, velk::protocol::kRefusalKey) != nullptr) {
                ++refused;
                return;
            }
            ++batches;
            pull_from(c);
        });
    };
    for (size_t i = 0; i < count; ++i) {
        if (pull) {
            lumo_connection_t c = connect_to_agent();
            if (c == nullptr) break;
            pulling.push_back(lumo_ref::adopt(c));
            pull_from(c);
        } else {
            const int fd = velk::test::raw_connect(socket, false);
            if (fd < 0) break;
            const std::string bytes = velk::test::raw_hello_bytes() + velk::test::raw_request_bytes(1, monitor_body);
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            raw.push_back(fd);
        }
    }
    run_for(1.0);
    const long attached = status_kb(agent->pid(), "VmRSS");

    const lumo_ref client = lumo_ref::adopt(connect_to_agent());
    const lumo_ref request = lumo_ref::adopt(velk::bench::make_route_request());
    size_t sent = 0;
    size_t answered = 0;
    size_t done = 0;
    std::function<void()> send_one = [&] {
        ++sent;
        lumo_connection_send_message_with_reply(client.get(), request.get(), lumo_get_main_queue(),
                                                [&](lumo_object_t reply) {
                                                    ++done;
                                                    if (lumo_get_type(reply) == LUMO_TYPE_DICTIONARY) ++answered;
                                                    if (sent < requests) send_one();
                                                });
    };
    const auto start = steady::now();
    for (size_t i = 0; i < 256 && sent < requests; ++i) send_one();
    lumo_main_queue_run_until([&] { return done == requests; }, 300.0);
    const std::chrono::duration<double> took = steady::now() - start;
    run_for(0.5);
    const long peak = status_kb(agent->pid(), "VmHWM");
    const long during = status_kb(agent->pid(), "VmRSS");
    print_status("with the monitors");

    for (int fd : raw) ::close(fd);
    for (lumo_ref& c : pulling) lumo_connection_cancel(c.get());
    pulling.clear();
    run_for(3.0);
    const long after = status_kb(agent->pid(), "VmRSS");
    std::printf("%zu monitors %s while %zu requests flow (%zu answered in %.1f s, %zu batches pulled, %zu monitors "
                "refused): agent "
                "resident size before %.1f MB, with the monitors attached %.1f MB, at the end %.1f MB, peak (VmHWM) "
                "%.1f MB, after they left %.1f MB\n",
                count, pull ? "pulling" : "never pulling", requests, answered, took.count(), batches, refused, mb(before),
                mb(attached), mb(during), mb(peak), mb(after));
    print_status("after they left");
    return 0;
}

bool has_flag(int argc, char** argv, const char* name) {
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    // The library's own log lines would bury the figures.
    ::setenv("PELLO_LOG_FILE", "/dev/null", 0);
    ::setenv("ORV_LOG_FILE", "/dev/null", 0);
    ::setenv("LUMO_LOG_FILE", "/dev/null", 0);
    if (what == "busy") {
        return busy(static_cast<double>(option_value(argc, argv, "--seconds", 7)),
                    static_cast<size_t>(option_value(argc, argv, "--requests", 1)),
                    static_cast<size_t>(option_value(argc, argv, "--guid-bytes", 3000000)));
    }
    if (what == "crowd") {
        return crowd(static_cast<size_t>(option_value(argc, argv, "--clients", 1000)),
                     static_cast<double>(option_value(argc, argv, "--seconds", 20)));
    }
    if (what == "monitors") {
        return monitors(static_cast<size_t>(option_value(argc, argv, "--monitors", 200)),
                        static_cast<size_t>(option_value(argc, argv, "--requests", 20000)),
                        has_flag(argc, argv, "--pull"));
    }
    std::fprintf(stderr,
                 "usage: bench_bounds busy [--seconds=S] [--requests=N] [--guid-bytes=B]\n"
                 "       bench_bounds crowd [--clients=N] [--seconds=S]\n"
                 "       bench_bounds monitors [--monitors=N] [--requests=R] [--pull]\n");
    return 2;
}
