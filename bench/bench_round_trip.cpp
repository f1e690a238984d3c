// Round trips over the message service, against a real serving process:
//
//   BM_LumoSequential           one request at a time (send_message_with_reply,
//                               then run the main queue until its handler ran)
//   BM_LumoPipelined/N          N requests in flight
//   BM_LibrarySequential/A      requestRoutingForMessageGuid, one at a time
//   BM_LibraryPipelined/A/N     the same with N in flight
//
// A is the agent kind: 0 the real VelkMessageServicesAgent, 1 velk_bench_server
// answering under the agent's name (the same reply without policy matching).
// Times are per request; items/s is requests per second.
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

void report_sizes(benchmark::State& state, lumo_object_t request, lumo_object_t reply) {
    state.counters["request_bytes"] = static_cast<double>(velk::bench::frame_size(request));
    state.counters["reply_bytes"] = static_cast<double>(velk::bench::frame_size(reply));
}

// The sizes of what the library and the agent exchange, for the record.
void report_typical_sizes(benchmark::State& state) {
    lumo_object_t request = velk::bench::make_route_request();
    lumo_object_t reply = velk::bench::make_route_reply();
    report_sizes(state, request, reply);
    lumo_release(reply);
    lumo_release(request);
}

void BM_LumoSequential(benchmark::State& state) {
    lumo_connection_t connection = bench_world::get().reply_server_connection();
    lumo_object_t request = velk::bench::make_route_request();
    if (!velk::bench::lumo_sequential(connection, request, kWarmUp)) state.SkipWithError("no answer");
    for (auto _ : state) {
        if (!velk::bench::lumo_sequential(connection, request, 1)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    report_typical_sizes(state);
    lumo_release(request);
}
BENCHMARK(BM_LumoSequential)->UseRealTime();

void BM_LumoPipelined(benchmark::State& state) {
    const auto in_flight = static_cast<size_t>(state.range(0));
    lumo_connection_t connection = bench_world::get().reply_server_connection();
    lumo_object_t request = velk::bench::make_route_request();
    if (!velk::bench::lumo_pipelined(connection, request, kWarmUp, in_flight)) state.SkipWithError("no answer");
    for (auto _ : state) {
        if (!velk::bench::lumo_pipelined(connection, request, kPipelineBatch, in_flight)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPipelineBatch));
    report_typical_sizes(state);
    lumo_release(request);
}
BENCHMARK(BM_LumoPipelined)->ArgName("in_flight")->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

agent_kind kind_of(const benchmark::State& state) {
    return state.range(0) == 0 ? agent_kind::real_agent : agent_kind::reply_server;
}

void BM_LibrarySequential(benchmark::State& state) {
    VelkMessageServicesCenter* center = bench_world::get().center_served_by(kind_of(state));
    if (!velk::bench::library_sequential(center, kWarmUp)) state.SkipWithError("no answer");
    for (auto _ : state) {
        if (!velk::bench::library_sequential(center, 1)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    report_typical_sizes(state);
}
BENCHMARK(BM_LibrarySequential)->ArgName("agent")->Arg(0)->Arg(1)->UseRealTime();

void BM_LibraryPipelined(benchmark::State& state) {
    VelkMessageServicesCenter* center = bench_world::get().center_served_by(kind_of(state));
    const auto in_flight = static_cast<size_t>(state.range(1));
    if (!velk::bench::library_pipelined(center, kWarmUp, in_flight)) state.SkipWithError("no answer");
    for (auto _ : state) {
        if (!velk::bench::library_pipelined(center, kPipelineBatch, in_flight)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPipelineBatch));
    report_typical_sizes(state);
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
