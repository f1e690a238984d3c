// SPDX-License-Identifier: Apache-2.0
// Encoded values: a whole value encoded once, immutable and
// reference-counted, and a request answered with one.
//
// Public for a process that serves requests whose answers it knows before
// they come: the agent encodes each answer of its policy when it reads it,
// and answers every request with those bytes, through the shared platform
// (so these are exported, and the install carries them). The bytes are
// exactly those that sending the equivalent dictionary gives, so the peer
// cannot tell the two apart. What a send refuses of a dictionary (a text
// that is not UTF-8, nesting past LUMO_MAX_DEPTH, a size past
// LUMO_MAX_FRAME_BYTES), lumo_encoded_value_create refuses when it
// encodes, in the same words, so an answer known to encode is known to fit.
//
//   lumo_object_t answer = lumo_encoded_value_create(reply_dictionary, &why);  // once
//   ...
//   if (lumo_message_expects_reply(request)) lumo_connection_send_encoded_reply(request, answer);
//
// Threads: encoded values, being immutable, may be used by any number of
// threads at once.
//
// Encoding takes C++ (the reason for a refusal comes back in a std::string);
// answering with an encoded value is C as well.
#pragma once

#include "lumo/lumo.h"

#ifdef __cplusplus
#include <string>

// The whole of `value` (any kind the wire carries, nested as deep as the
// platform allows) encoded once. Null, with `why` set, when it cannot be
// encoded or its encoding passes LUMO_MAX_FRAME_BYTES (it could never be
// sent). Owned by the caller.
lumo_object_t lumo_encoded_value_create(lumo_object_t value, std::string* why);

extern "C" {
#endif

// The type lumo_get_type gives for an encoded value.
extern const lumo_type_t LUMO_TYPE_ENCODED;

// Whether `message` was received from a peer that waits for a reply to it:
// what lumo_dictionary_create_reply needs to make one.
bool lumo_message_expects_reply(lumo_object_t message);
// Answers `request` (as lumo_message_expects_reply) with `encoded_reply`, an
// encoded dictionary, written into the connection's buffer as it is: as if
// a reply made with lumo_dictionary_create_reply and holding the same
// entries had been sent. False, with nothing sent, when `request` expects no
// reply or `encoded_reply` is not an encoded dictionary; a reply that cannot
// go out (a connection gone, a frame or depth limit passed) is dropped with
// a log line, as lumo_connection_send_message drops it. The request's loop
// or any thread.
bool lumo_connection_send_encoded_reply(lumo_object_t request, lumo_object_t encoded_reply);

#ifdef __cplusplus
}  // extern "C"
#endif
