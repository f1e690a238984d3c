// SPDX-License-Identifier: Apache-2.0
// The wire codec alone, on the messages that travel most and on large ones:
//
//   BM_BuildRouteRequest        the library's request builder (no encoding)
//   BM_Encode/<message>         Lumo value -> msgpack body
//   BM_Decode/<message>         msgpack body -> Lumo value, freed again
//
// <message> is 0 the route request, 1 the typical route reply, 2 a 64 KiB
// and 3 a 1 MiB dictionary, 4 the route reply of the comparison benchmark
// (a 200-byte body). bytes/s counts encoded bytes; items/s messages.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_messages.h"
#include "codec/wire_codec.h"
#include "lumo/lumo_settings.h"

namespace {

enum message_kind : int64_t { route_request, route_reply, dictionary_64k, dictionary_1m, reply_200 };

lumo_object_t make_message(int64_t kind) {
    switch (kind) {
        case route_request:
            return velk::bench::make_route_request();
        case route_reply:
            return velk::bench::make_route_reply();
        case dictionary_64k:
            return velk::bench::make_large_dictionary(64 * 1024);
        case reply_200: {
            lumo_object_t routing = velk::bench::make_routing_dictionary_of_size(200);
            lumo_object_t reply = lumo_dictionary_create(nullptr, nullptr, 0);
            velk::bench::fill_route_reply(reply, routing);
            lumo_release(routing);
            return reply;
        }
        default:
            return velk::bench::make_large_dictionary(1024 * 1024);
    }
}

const char* message_label(int64_t kind) {
    switch (kind) {
        case route_request:
            return "route request";
        case route_reply:
            return "route reply";
        case dictionary_64k:
            return "64 KiB dictionary";
        case reply_200:
            return "200-byte reply";
        default:
            return "1 MiB dictionary";
    }
}

void account(benchmark::State& state, size_t encoded_bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded_bytes));
    state.counters["encoded_bytes"] = static_cast<double>(encoded_bytes);
    state.SetLabel(message_label(state.range(0)));
}

void BM_BuildRouteRequest(benchmark::State& state) {
    for (auto _ : state) {
        lumo_object_t request = velk::bench::make_route_request();
        benchmark::DoNotOptimize(request);
        lumo_release(request);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRouteRequest);

void BM_Encode(benchmark::State& state) {
    lumo_object_t message = make_message(state.range(0));
    const uint32_t depth = lumo_settings_get().max_depth;
    // The buffer is kept between messages, as a connection keeps its output
    // buffer.
    std::string out;
    for (auto _ : state) {
        out.clear();
        if (!lumo::wire::encode(message, out, depth, nullptr)) {
            state.SkipWithError("cannot encode");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    account(state, out.size());
    lumo_release(message);
}
BENCHMARK(BM_Encode)->ArgName("message")->DenseRange(route_request, reply_200);

void BM_Decode(benchmark::State& state) {
    lumo_object_t message = make_message(state.range(0));
    const uint32_t depth = lumo_settings_get().max_depth;
    std::string body;
    if (!lumo::wire::encode(message, body, depth, nullptr)) state.SkipWithError("cannot encode");
    lumo_release(message);
    for (auto _ : state) {
        lumo_object_t decoded = lumo::wire::decode(body.data(), body.size(), depth, nullptr);
        if (decoded == nullptr) {
            state.SkipWithError("cannot decode");
            break;
        }
        lumo_release(decoded);
    }
    account(state, body.size());
}
BENCHMARK(BM_Decode)->ArgName("message")->DenseRange(route_request, reply_200);

}  // namespace

BENCHMARK_MAIN();
