// SPDX-License-Identifier: Apache-2.0
// Message bodies written directly, without building their objects, and
// the encoded keys and values they are written from (lumo/lumo_encoded.h
// has the public half: whole values encoded once, and a request answered
// with one).
//
// Internal to the platform: no program of ours writes bodies (the agent
// answers with encoded values; the library's requests are dictionaries).
// The writer stays for the codec benchmark, which measures it against the
// object path, and for the tests, which check both give the same bytes;
// kept out of the installed surface until a caller needs it.
//
// A body is written in order: a map's header, then its keys and values,
// each value a text, an integer, a bool, an encoded value or a map or array
// of its own. The bytes are exactly those that sending the equivalent
// dictionary gives (the same entries in the same order).
//
//   lumo_object_t command = lumo_encoded_key_create("command", nullptr);  // once
//   lumo_body body;                                  // kept; reset per message
//   lumo_body_begin_map(&body, 1);
//   lumo_body_write_key(&body, command);
//   lumo_body_write_text(&body, "route");
//   lumo_connection_send_body_with_reply(connection, &body, queue, std::move(handler));  // service/body_send.h
//
// What the object path refuses, a body refuses too, with the same text: a
// text that is not UTF-8 or holds a NUL is noted in the body as it is
// written, nesting and size are checked by the send against the
// connection's limits, and the handler hears the same "not sent: ..." error
// a dictionary would give. Writing out of order (a value where a key is due,
// more or fewer items than a header promised) is the caller's mistake: the
// send refuses such a body as it refuses a message that is not a dictionary.
//
// Threads: a body is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/refusal.h"
#include "lumo/lumo.h"
#include "lumo/lumo_encoded.h"

// `key` encoded as a msgpack text, to be written as a key (or a text value).
// Null, with `why` (when not null) set, when it is null, not UTF-8 or holds
// a NUL. Owned by the caller.
lumo_object_t lumo_encoded_key_create(const char* key, std::string* why);
// The encoding, borrowed; null and 0 for anything that is not encoded.
const void* lumo_encoded_get_bytes_ptr(lumo_object_t encoded);
size_t lumo_encoded_get_length(lumo_object_t encoded);

// A body being written. Its members belong to the calls below: read and
// change it only through them. Reuse one (lumo_body_reset) to keep its
// memory: a body written into a kept one calls the heap only while it
// grows past the largest it has held.
struct lumo_body {
    std::string bytes;
    // What every map and array still open is owed, innermost last: items
    // left (a map's keys and values both count) times two, plus 1 for a
    // map.
    std::vector<uint64_t> open;
    // Containers nested, counting those inside encoded values: the most so
    // far, for the send to compare with the connection's limit.
    uint32_t deepest = 0;
    bool has_value = false;     // the outermost value has begun
    bool outermost_map = false;
    // The first problem: none while there is none. Writing out of order is
    // the caller's mistake (lumo::wire::is_callers_mistake), a text the wire
    // cannot carry is not.
    lumo::wire::refusal_code failure = lumo::wire::refusal_code::none;
};

// Empties `body` for a new message, keeping its memory.
void lumo_body_reset(lumo_body* body);
// A map of `count` entries or an array of `count` values: the next 2*count
// (map) or `count` (array) writes fill it.
void lumo_body_begin_map(lumo_body* body, uint32_t count);
void lumo_body_begin_array(lumo_body* body, uint32_t count);
// A key, where a map's key is due: an encoded text (lumo_encoded_key_create).
void lumo_body_write_key(lumo_body* body, lumo_object_t encoded_key);
// Values. A text is checked for UTF-8 without NUL (a null text is a
// mistake); the first form takes its length with strlen.
void lumo_body_write_text(lumo_body* body, const char* text);
void lumo_body_write_text_with_length(lumo_body* body, const char* text, size_t length);
void lumo_body_write_int64(lumo_body* body, int64_t value);
void lumo_body_write_uint64(lumo_body* body, uint64_t value);
void lumo_body_write_bool(lumo_body* body, bool value);
// The whole encoded value, as it was encoded.
void lumo_body_write_encoded(lumo_body* body, lumo_object_t encoded);
// True when `body` is one whole map, written in order and without a
// problem: what a send takes. Otherwise false with `why` (when not null)
// set to a static text, the words of the refusal lumo_body_refusal gives.
bool lumo_body_is_complete(const lumo_body* body, const char** why);
// Why `body` cannot be sent (none when it is complete).
lumo::wire::refusal_code lumo_body_refusal(const lumo_body* body);
