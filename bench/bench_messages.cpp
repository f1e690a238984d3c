// SPDX-License-Identifier: Apache-2.0
#include "bench_messages.h"

#include <cstdio>
#include <cstdlib>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "codec/wire_codec.h"
#include "lumo/lumo_settings.h"
#include "protocol/agent_request.h"
#include "service/frame.h"

namespace velk::bench {

namespace {

// Printing the reason and aborting means encoded_size has no error value to return, so its callers
// use the size unchecked.
[[noreturn]] void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "bench: %s: %s\n", what, why.c_str());
    std::abort();
}

// Adds the i-th entry of a large dictionary; the kinds take turns so that
// the codec meets each of them.
void add_large_entry(lumo_object_t dictionary, size_t i) {
    // Zero-padding keeps the key at 14 characters for any i below 100,000,000, and even a 20-digit
    // i fits the buffer. Distinct i give distinct keys, so a call adds an entry and does not
    // replace one.
    char key[32];
    std::snprintf(key, sizeof key, "entry-%08zu", i);
    switch (i % 4) {
        case 0:
            lumo_dictionary_set_int64(dictionary, key, static_cast<int64_t>(i) * 7919);
            break;
        case 1:
            lumo_dictionary_set_string(dictionary, key, "a text of typical length, forty-eight chars.");
            break;
        case 2: {
            unsigned char bytes[32];
            // The cast wraps at 256: for i = 254 the bytes run 254, 255, 0, 1 and so on.
            for (size_t b = 0; b < sizeof bytes; ++b) bytes[b] = static_cast<unsigned char>(i + b);
            lumo_dictionary_set_data(dictionary, key, bytes, sizeof bytes);
            break;
        }
        default: {
            lumo_object_t nested = lumo_dictionary_create(nullptr, nullptr, 0);
            lumo_dictionary_set_int64(nested, "id", static_cast<int64_t>(i));
            lumo_dictionary_set_string(nested, "name", "nested");
            // Only i = 3, 7, 11, 15, ... get here, so bit 3 makes the flag change every second
            // nested entry: false for 3 and 7, true for 11 and 15.
            lumo_dictionary_set_bool(nested, "active", (i & 8) != 0);
            lumo_dictionary_set_value(dictionary, key, nested);
            // The outer dictionary holds its own reference by now; this drops the one from the
            // create call, which would otherwise leak.
            lumo_release(nested);
            break;
        }
    }
}

}  // namespace

lumo_object_t make_route_request() { return velk::protocol::make_route_request(kMessageGuid, kChatGuid, 0); }

lumo_object_t make_short_route_request() {
    return velk::protocol::make_route_request(kMessageGuid, nullptr, 0);
}

// A routing dictionary of the service and flags only, with a "note" text of
// `note` characters.
lumo_object_t compact_routing(size_t note) {
    lumo_object_t routing = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(routing, VelkMessageServicesServiceKey, kTypicalService);
    lumo_dictionary_set_int64(routing, VelkMessageServicesFlagsKey, 5);
    lumo_dictionary_set_string(routing, "note", std::string(note, 'n').c_str());
    return routing;
}

lumo_object_t make_routing_dictionary_of_size(size_t reply_body_bytes) {
    // A text's length prefix grows by a byte at 32 and by two at 256, so the
    // first guess can miss by that much: a few tries settle it.
    size_t note = 0;
    // Each try builds the whole reply, measures it and corrects the note by the miss. If an empty
    // note gives 80 bytes and 200 are wanted, the next note is 120; its longer prefix makes 201,
    // so the fixed part is now 81 and a note of 119 gives exactly 200.
    for (int attempt = 0; attempt < 4; ++attempt) {
        lumo_object_t routing = compact_routing(note);
        lumo_object_t reply = lumo_dictionary_create(nullptr, nullptr, 0);
        fill_route_reply(reply, routing);
        const size_t size = encoded_size(reply);
        lumo_release(reply);
        // The second case is a target below the smallest reply: the note is already empty and
        // cannot shrink. The routing returned keeps its creation reference, which passes to the
        // caller.
        if (size == reply_body_bytes || (size > reply_body_bytes && note == 0)) return routing;
        lumo_release(routing);
        const size_t fixed = size - note;
        // The sizes are unsigned, so a plain subtraction would wrap to a huge note length when the
        // fixed part exceeds the target.
        note = reply_body_bytes > fixed ? reply_body_bytes - fixed : 0;
    }
    // After four misses the last corrected length is used without being measured.
    return compact_routing(note);
}

lumo_object_t make_routing_dictionary() {
    lumo_object_t downgrade = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(downgrade, "minimumVersion", "2.4.0");
    lumo_dictionary_set_bool(downgrade, "allowDowngrade", false);

    lumo_object_t routing = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(routing, VelkMessageServicesServiceKey, kTypicalService);
    lumo_dictionary_set_int64(routing, VelkMessageServicesFlagsKey, 5);
    lumo_dictionary_set_value(routing, VelkMessageServicesUpdateDowngradePropertiesKey, downgrade);
    lumo_dictionary_set_string(routing, "relayHost", "relay-07.eu-west-1.example.net");
    lumo_dictionary_set_int64(routing, "priority", 10);
    // The routing dictionary keeps the nested one alive from here on.
    lumo_release(downgrade);
    return routing;
}

void fill_route_reply(lumo_object_t reply, lumo_object_t routing) {
    lumo_dictionary_set_value(reply, VelkMessageServicesRoutingDictionaryKey, routing);
    lumo_dictionary_set_int64(reply, VelkMessageServicesCallbackIntervalKey, kCallbackInterval);
}

lumo_object_t make_route_reply() {
    lumo_object_t routing = make_routing_dictionary();
    lumo_object_t reply = lumo_dictionary_create(nullptr, nullptr, 0);
    fill_route_reply(reply, routing);
    // The reply retains the routing, so only the reply is left for the caller to release.
    lumo_release(routing);
    return reply;
}

lumo_object_t make_large_dictionary(size_t encoded_bytes) {
    lumo_object_t dictionary = lumo_dictionary_create(nullptr, nullptr, 0);
    // Entries take 20 to 60 bytes each; measure now and then rather than
    // encoding after every entry.
    size_t next = 0;
    // A target of 0 returns the empty dictionary, since the size is checked before anything is
    // added.
    for (;;) {
        const size_t size = encoded_size(dictionary);
        if (size >= encoded_bytes) return dictionary;
        // Dividing by 64, more than an entry takes, keeps a batch from overshooting by more than
        // its last entry: with 6,400 bytes to go it adds 101, and the first 100 cannot pass the
        // target. The added 1 keeps the loop moving when fewer than 64 bytes remain.
        const size_t batch = (encoded_bytes - size) / 64 + 1;
        // The counter runs on across batches, so later entries never reuse a key.
        for (size_t i = 0; i < batch; ++i) add_large_entry(dictionary, next++);
    }
}

size_t encoded_size(lumo_object_t message) {
    std::string out;
    std::string why;
    // The message is encoded in full just to be measured, so a call costs as much as a real encode
    // and does not belong inside a timed section.
    if (!lumo::wire::encode(message, out, lumo_settings_get().max_depth, &why)) fail("cannot encode", why);
    return out.size();
}

size_t frame_size(lumo_object_t message) { return lumo::service::kFrameHeaderSize + encoded_size(message); }

}  // namespace velk::bench
