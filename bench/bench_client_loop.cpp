// SPDX-License-Identifier: Apache-2.0
// A plain client loop for instruction counts and system-call counts, outside
// the benchmark framework:
//
//   velk_bench_client_loop lumo|library|library-outcome|library-c|library-reply-server COUNT [IN_FLIGHT]
//
// starts its server (velk_bench_server, or for "library" and its outcome and
// C forms, one at a time only, the real agent) in a
// private service directory, warms up, then makes COUNT round trips in
// velk_bench_measured_round_trips, one at a time or IN_FLIGHT at a time.
// Under callgrind, --toggle-collect=velk_bench_measured_round_trips counts
// only those; strace counts differ between two COUNTs by the round trips
// alone. Exit status 0 when every reply was the typical answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_clients.h"
#include "bench_messages.h"

namespace {

constexpr size_t kWarmUp = 256;

enum class mode { lumo, library, library_outcome, library_c, library_reply_server };

struct run_plan {
    mode how = mode::lumo;
    size_t count = 0;
    size_t in_flight = 1;
};

bool parse_count(const char* text, size_t& out) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0) return false;
    out = static_cast<size_t>(value);
    return true;
}

bool parse(int argc, char** argv, run_plan& plan) {
    if (argc < 3 || argc > 4) return false;
    const std::string how = argv[1];
    if (how == "lumo") {
        plan.how = mode::lumo;
    } else if (how == "library") {
        plan.how = mode::library;
    } else if (how == "library-outcome") {
        plan.how = mode::library_outcome;
    } else if (how == "library-c") {
        plan.how = mode::library_c;
    } else if (how == "library-reply-server") {
        plan.how = mode::library_reply_server;
    } else {
        return false;
    }
    if (!parse_count(argv[2], plan.count)) return false;
    if (argc == 3) return true;
    // The outcome and C forms are measured one request at a time.
    return parse_count(argv[3], plan.in_flight) &&
           (plan.in_flight == 1 || (plan.how != mode::library_outcome && plan.how != mode::library_c));
}

bool round_trips(const run_plan& plan, lumo_connection_t connection, lumo_object_t request,
                 VelkMessageServicesCenter* center, size_t count) {
    if (plan.how == mode::library_outcome) return velk::bench::library_outcome_sequential(center, count);
    if (plan.how == mode::library_c) return velk::bench::library_c_sequential(count);
    if (center != nullptr) {
        return plan.in_flight == 1 ? velk::bench::library_sequential(center, count)
                                   : velk::bench::library_pipelined(center, count, plan.in_flight);
    }
    return plan.in_flight == 1 ? velk::bench::lumo_sequential(connection, request, count)
                               : velk::bench::lumo_pipelined(connection, request, count, plan.in_flight);
}

}  // namespace

// Kept out of line and unmangled so that callgrind can be told its name.
extern "C" __attribute__((noinline)) bool velk_bench_measured_round_trips(const run_plan* plan,
                                                                          lumo_connection_t connection,
                                                                          lumo_object_t request,
                                                                          VelkMessageServicesCenter* center) {
    return round_trips(*plan, connection, request, center, plan->count);
}

int main(int argc, char** argv) {
    run_plan plan;
    if (!parse(argc, argv, plan)) {
        std::fprintf(stderr,
                     "usage: velk_bench_client_loop lumo|library|library-outcome|library-c|library-reply-server COUNT "
                     "[IN_FLIGHT]\n");
        return 2;
    }
    velk::bench::bench_world& world = velk::bench::bench_world::get();
    lumo_connection_t connection = nullptr;
    VelkMessageServicesCenter* center = nullptr;
    if (plan.how == mode::lumo) {
        connection = world.reply_server_connection();
    } else {
        center = world.center_served_by(plan.how == mode::library_reply_server ? velk::bench::agent_kind::reply_server
                                                                               : velk::bench::agent_kind::real_agent);
    }
    lumo_object_t request = velk::bench::make_route_request();
    bool ok = round_trips(plan, connection, request, center, kWarmUp);
    ok = ok && velk_bench_measured_round_trips(&plan, connection, request, center);
    lumo_release(request);
    if (!ok) std::fprintf(stderr, "velk_bench_client_loop: a reply was missing or wrong\n");
    return ok ? 0 : 1;
}
