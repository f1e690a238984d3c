// SPDX-License-Identifier: Apache-2.0
// The wire codec alone, on the messages that travel most and on large ones:
//
//   BM_BuildRouteRequest        the library's request builder (no encoding)
//   BM_Encode/<message>         Lumo value -> msgpack body
//   BM_Decode/<message>         msgpack body -> Lumo value, freed again
//   BM_DecodeReply/<n>          a route reply decoded and read as the
//                               client does (<n> 1: the routing read too)
//   BM_BuildAndEncodeRouteRequest   the object path of one request: build
//                               the dictionary, encode it, free it
//   BM_WriteRouteRequest        the same body written directly, keys
//                               encoded once (codec/body_writer.h)
//   BM_ReplyFromDictionary/<m>  the agent's per-request reply before: a
//                               reply dictionary filled and encoded
//   BM_ReplyEncodedOnce/<m>     what it is now: the reply encoded once,
//                               copied behind a frame header per request
//                               (<m> 1 the route reply, 4 the 200-byte one)
//
// <message> is 0 the route request, 1 the typical route reply, 2 a 64 KiB
// and 3 a 1 MiB dictionary, 4 the route reply of the comparison benchmark
// (a 200-byte body). bytes/s counts encoded bytes; items/s messages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "bench_messages.h"
#include "codec/body_writer.h"
#include "codec/wire_codec.h"
#include "lumo/lumo_ref.h"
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

// A reply as the client takes it: decoded whole, as a connection decodes
// replies, then read as the center reads it (the routing dictionary found,
// the interval), and with <nested> 1 also the routing dictionary's service,
// as a caller looking into its answer would. BM_Decode/message:1 decodes the
// same body without the reads.
void BM_DecodeReply(benchmark::State& state) {
    const bool read_nested = state.range(0) != 0;
    lumo_object_t message = velk::bench::make_route_reply();
    const uint32_t depth = lumo_settings_get().max_depth;
    std::string body;
    if (!lumo::wire::encode(message, body, depth, nullptr)) state.SkipWithError("cannot encode");
    lumo_release(message);
    for (auto _ : state) {
        lumo_object_t reply = lumo::wire::decode(body.data(), body.size(), depth, nullptr);
        lumo_object_t routing = lumo_dictionary_get_value(reply, VelkMessageServicesRoutingDictionaryKey);
        const int64_t interval = lumo_dictionary_get_int64(reply, VelkMessageServicesCallbackIntervalKey);
        if (routing == nullptr || interval == 0) {
            state.SkipWithError("the reply lacks its routing or interval");
            lumo_release(reply);
            break;
        }
        if (read_nested) {
            const char* service = lumo_dictionary_get_string(routing, VelkMessageServicesServiceKey);
            benchmark::DoNotOptimize(service);
        }
        benchmark::DoNotOptimize(interval);
        lumo_release(reply);
    }
    account(state, body.size());
    state.SetLabel(read_nested ? "routing read" : "top level read");
}
BENCHMARK(BM_DecodeReply)->ArgName("nested")->Arg(0)->Arg(1);

void BM_BuildAndEncodeRouteRequest(benchmark::State& state) {
    const uint32_t depth = lumo_settings_get().max_depth;
    std::string out;
    for (auto _ : state) {
        lumo_object_t request = velk::bench::make_route_request();
        out.clear();
        if (!lumo::wire::encode(request, out, depth, nullptr)) {
            state.SkipWithError("cannot encode");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        lumo_release(request);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["encoded_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_BuildAndEncodeRouteRequest);

void BM_WriteRouteRequest(benchmark::State& state) {
    const lumo_ref command = lumo_ref::adopt(lumo_encoded_key_create("command", nullptr));
    const lumo_ref error = lumo_ref::adopt(lumo_encoded_key_create("error", nullptr));
    const lumo_ref guid = lumo_ref::adopt(lumo_encoded_key_create("GUID", nullptr));
    const lumo_ref chat = lumo_ref::adopt(lumo_encoded_key_create("chatGUID", nullptr));
    // Kept between messages, as a sender keeps it.
    lumo_body body;
    for (auto _ : state) {
        lumo_body_reset(&body);
        lumo_body_begin_map(&body, 4);
        lumo_body_write_key(&body, command.get());
        lumo_body_write_text(&body, "route");
        lumo_body_write_key(&body, error.get());
        lumo_body_write_int64(&body, 0);
        lumo_body_write_key(&body, guid.get());
        lumo_body_write_text(&body, velk::bench::kMessageGuid);
        lumo_body_write_key(&body, chat.get());
        lumo_body_write_text(&body, velk::bench::kChatGuid);
        if (!lumo_body_is_complete(&body, nullptr)) {
            state.SkipWithError("incomplete body");
            break;
        }
        benchmark::DoNotOptimize(body.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["encoded_bytes"] = static_cast<double>(body.bytes.size());
}
BENCHMARK(BM_WriteRouteRequest);

// A connection's output buffer, emptied as a write would empty it.
constexpr size_t kFrameHeader = 24;

void BM_ReplyFromDictionary(benchmark::State& state) {
    lumo_object_t answer = make_message(state.range(0));
    lumo_object_t routing = lumo_dictionary_get_value(answer, VelkMessageServicesRoutingDictionaryKey);
    const uint32_t depth = lumo_settings_get().max_depth;
    std::string out;
    for (auto _ : state) {
        lumo_object_t reply = lumo_dictionary_create(nullptr, nullptr, 0);
        velk::bench::fill_route_reply(reply, routing);
        out.clear();
        out.resize(kFrameHeader);
        if (!lumo::wire::encode(reply, out, depth, nullptr)) {
            state.SkipWithError("cannot encode");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        lumo_release(reply);
    }
    account(state, out.size() - kFrameHeader);
    lumo_release(answer);
}
BENCHMARK(BM_ReplyFromDictionary)->ArgName("message")->Arg(route_reply)->Arg(reply_200);

void BM_ReplyEncodedOnce(benchmark::State& state) {
    lumo_object_t answer = make_message(state.range(0));
    const lumo_ref encoded = lumo_ref::adopt(lumo_encoded_value_create(answer, nullptr));
    lumo_release(answer);
    const char* bytes = static_cast<const char*>(lumo_encoded_get_bytes_ptr(encoded.get()));
    const size_t size = lumo_encoded_get_length(encoded.get());
    std::string out;
    for (auto _ : state) {
        out.clear();
        out.resize(kFrameHeader + size);
        std::memcpy(out.data() + kFrameHeader, bytes, size);
        benchmark::DoNotOptimize(out.data());
    }
    account(state, size);
}
BENCHMARK(BM_ReplyEncodedOnce)->ArgName("message")->Arg(route_reply)->Arg(reply_200);

}  // namespace

BENCHMARK_MAIN();
