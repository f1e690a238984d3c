// SPDX-License-Identifier: Apache-2.0
// The messages the benchmarks send: a typical route request and reply as the
// library and the agent exchange them, and large dictionaries for the codec.
// Every benchmark that needs one of these builds it here, so that the codec,
// the message service and the raw-socket baseline all move the same bytes.
#pragma once

#include <cstddef>
#include <string>

#include "lumo/lumo.h"

namespace velk::bench {

// A 36-character GUID, the shape the library's callers pass.
inline constexpr const char* kMessageGuid = "6F1C2A9E-3B47-4D8A-9C05-2E7B81D4F360";
inline constexpr const char* kChatGuid = "0F3B7C2E-91A4-4E6B-B2D8-5C7A19E3F084";

// {"command":"route","error":0,"GUID":kMessageGuid,"chatGUID":kChatGuid},
// built by the library's own request builder. Owned by the caller.
lumo_object_t make_route_request();

// {"command":"route","error":0,"GUID":kMessageGuid}: the request the
// comparison benchmark sends (requestRoutingForMessageGuid without a chat),
// about 60 bytes on the wire. Owned by the caller.
lumo_object_t make_short_route_request();

// A routing dictionary of a service, flags and a "note" text sized so that
// the body of the whole reply (fill_route_reply's answer) takes
// `reply_body_bytes`, or the least it can when that is smaller. Owned by the
// caller.
lumo_object_t make_routing_dictionary_of_size(size_t reply_body_bytes);

// The routing dictionary of a typical answer: five entries (service, flags,
// downgrade properties, and two more a richer policy carries). Owned by the
// caller.
lumo_object_t make_routing_dictionary();

// The callback interval of the typical answer.
inline constexpr int64_t kCallbackInterval = 300;
// The service the typical routing names.
inline constexpr const char* kTypicalService = "relay-eu-west-1";

// Fills `reply` (a fresh reply dictionary, or any dictionary) with the
// typical answer: the routing dictionary under the library's routing key
// (retained, not copied) and the interval under its interval key.
void fill_route_reply(lumo_object_t reply, lumo_object_t routing);

// The typical answer as a stand-alone dictionary. Owned by the caller.
lumo_object_t make_route_reply();

// A dictionary of mixed entries (texts, integers, data, small nested
// dictionaries) whose encoding is at least `encoded_bytes` long and within
// one entry of it. Owned by the caller.
lumo_object_t make_large_dictionary(size_t encoded_bytes);

// The body size of `message` on the wire (the msgpack encoding); aborts when
// it cannot be encoded, which only a change to this file can cause.
size_t encoded_size(lumo_object_t message);
// What one frame of `message` occupies on the socket: header and body.
size_t frame_size(lumo_object_t message);

}  // namespace velk::bench
