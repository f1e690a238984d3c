// SPDX-License-Identifier: Apache-2.0
// Round trips over the message service, against a real serving process in a
// private service directory:
//
//   BM_LumoSequential           one request at a time to velk_bench_server
//                               (send_message_with_reply, then run the main
//                               queue until its handler ran); one request
//                               object is sent again and again, so this is
//                               the message service alone
//   BM_LumoPipelined/N          the same with N requests in flight
//   BM_LibrarySequential/A      requestRoutingForMessageGuid with a completion
//                               callback, one at a time: the library builds
//                               each request and reads each reply
//   BM_LibraryPipelined/A/N     the same with N in flight
//
// A is who serves the agent's name: 0 the real VelkMessageServicesAgent (with
// a policy giving the typical answer), 1 velk_bench_server (the same answer
// without policy matching). items/s is requests per second; a pipelined
// iteration is kPipelineBatch requests.
#include <benchmark/benchmark.h>

#include "bench_clients.h"
#include "bench_messages.h"

namespace {

using velk::bench::agent_kind;
using velk::bench::bench_world;

// Requests per pipelined iteration: enough to fill the deepest window many
// times over, so that filling and draining it are a small part.
constexpr size_t kPipelineBatch = 2048;
// Round trips before timing starts: connections made, buffers grown.
constexpr size_t kWarmUp = 256;

constexpr const char* kWrongReply = "a reply was not the typical answer";

// The frame sizes of what the library and the agent exchange, for the record.
void report_typical_sizes(benchmark::State& state) {
    lumo_object_t request = velk::bench::make_route_request();
    lumo_object_t reply = velk::bench::make_route_reply();
    state.counters["request_bytes"] = static_cast<double>(velk::bench::frame_size(request));
    state.counters["reply_bytes"] = static_cast<double>(velk::bench::frame_size(reply));
    lumo_release(reply);
    lumo_release(request);
}

// Warms up with `round_trips(kWarmUp)`, then times `round_trips(per_iteration)`
// per iteration; items are requests.
template <class RoundTrips>
void run_timed(benchmark::State& state, size_t per_iteration, const RoundTrips& round_trips) {
    if (!round_trips(kWarmUp)) {
        state.SkipWithError(kWrongReply);
        return;
    }
    for (auto _ : state) {
        if (!round_trips(per_iteration)) {
            state.SkipWithError(kWrongReply);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per_iteration));
    report_typical_sizes(state);
}

void BM_LumoSequential(benchmark::State& state) {
    lumo_connection_t connection = bench_world::get().reply_server_connection();
    lumo_object_t request = velk::bench::make_route_request();
    run_timed(state, 1, [&](size_t n) { return velk::bench::lumo_sequential(connection, request, n); });
    lumo_release(request);
}
BENCHMARK(BM_LumoSequential)->UseRealTime();

void BM_LumoPipelined(benchmark::State& state) {
    const auto in_flight = static_cast<size_t>(state.range(0));
    lumo_connection_t connection = bench_world::get().reply_server_connection();
    lumo_object_t request = velk::bench::make_route_request();
    run_timed(state, kPipelineBatch,
              [&](size_t n) { return velk::bench::lumo_pipelined(connection, request, n, in_flight); });
    lumo_release(request);
}
BENCHMARK(BM_LumoPipelined)->ArgName("in_flight")->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

agent_kind kind_of(const benchmark::State& state) {
    return state.range(0) == 0 ? agent_kind::real_agent : agent_kind::reply_server;
}

void BM_LibrarySequential(benchmark::State& state) {
    VelkMessageServicesCenter* center = bench_world::get().center_served_by(kind_of(state));
    run_timed(state, 1, [&](size_t n) { return velk::bench::library_sequential(center, n); });
}
BENCHMARK(BM_LibrarySequential)->ArgName("agent")->Arg(0)->Arg(1)->UseRealTime();

void BM_LibraryPipelined(benchmark::State& state) {
    VelkMessageServicesCenter* center = bench_world::get().center_served_by(kind_of(state));
    const auto in_flight = static_cast<size_t>(state.range(1));
    run_timed(state, kPipelineBatch, [&](size_t n) { return velk::bench::library_pipelined(center, n, in_flight); });
}
BENCHMARK(BM_LibraryPipelined)
    ->ArgNames({"agent", "in_flight"})
    // All runs against one agent kind before the other: each switch starts
    // a process.
    ->Args({0, 1})
    ->Args({0, 16})
    ->Args({0, 256})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Args({1, 256})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
