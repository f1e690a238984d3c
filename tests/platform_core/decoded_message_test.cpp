// SPDX-License-Identifier: Apache-2.0
// Decoded messages: their dictionaries against the dictionary model (a
// key that comes twice keeps its first place and its last value, as a set
// again does), their texts left in the message's copy of the body, and the
// whole message given back at once when nothing of it was kept, object by
// object when something was (a part retained, a container changed).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/wire_codec.h"
#include "core_test_support.h"
#include "object/block_cache.h"

namespace {

namespace cache = lumo::detail::block_cache;

// msgpack written by hand, so that a map can say a key twice.
void put_map_header(std::string& out, size_t entries) {
    if (entries <= 15) {
        out += static_cast<char>(0x80 | entries);
    } else {
        out += static_cast<char>(0xde);
        out += static_cast<char>(entries >> 8);
        out += static_cast<char>(entries & 0xff);
    }
}

void put_text(std::string& out, const std::string& text) {
    if (text.size() <= 31) {
        out += static_cast<char>(0xa0 | text.size());
    } else {
        out += static_cast<char>(0xd9);
        out += static_cast<char>(text.size());
    }
    out += text;
}

void put_int(std::string& out, uint16_t value) {
    out += static_cast<char>(0xcd);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

lumo_object_t decode_body(const std::string& body, std::string* why = nullptr) {
    return lumo::wire::decode(body.data(), body.size(), 64, why);
}

lumo_ref decode(const std::string& body) {
    std::string why;
    lumo_ref decoded = lumo_ref::adopt(decode_body(body, &why));
    EXPECT_TRUE(decoded) << why;
    return decoded;
}

// Keys that are hard to tell apart: one length with a long shared prefix
// and suffix, differing at the start, the middle or the end; a prefix of
// another; short ones; the empty key.
const std::vector<std::string> key_alphabet = {
    "__kVelkMessageServicesRoutingDictionaryKey",
    "__kVelkMessageServicesRoutingDictionaryKez",
    "_xkVelkMessageServicesRoutingDictionaryKey",
    "__kVelkMessageServicesRoutinxDictionaryKey",
    "__kVelkMessageServicesRoutingDictionary",
    "__kVelkMessageServicesCallbackIntervalKey",
    "GUID",
    "GUIE",
    "a",
    "",
};

// Maps of 0 to 40 entries whose keys are drawn from the alphabet, so that
// repeats come at every distance, on both sides of the entry count past
// which a decoded map searches as it goes. The decoded dictionary must be
// the one the same sets make: same order, values, lookups, description.
TEST(DecodedMessage, MapsWithRepeatedKeysMatchTheDictionaryModel) {
    std::mt19937 random(15);
    for (int round = 0; round < 400; ++round) {
        const size_t entries = round % 41;
        std::string body;
        put_map_header(body, entries);
        lumo_ref model = core_test::dictionary();
        for (size_t i = 0; i < entries; ++i) {
            const std::string& key = key_alphabet[random() % key_alphabet.size()];
            const auto value = static_cast<uint16_t>(random() % 60000);
            put_text(body, key);
            put_int(body, value);
            lumo_dictionary_set_int64(model.get(), key.c_str(), value);
        }
        lumo_ref decoded = decode(body);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(lumo_dictionary_get_count(decoded.get()), lumo_dictionary_get_count(model.get())) << "round " << round;
        std::vector<std::pair<std::string, int64_t>> seen, expected;
        const auto collect = [](std::vector<std::pair<std::string, int64_t>>& into) {
            return [&into](const char* key, lumo_object_t value) {
                into.emplace_back(key, lumo_int64_get_value(value));
                return true;
            };
        };
        lumo_dictionary_apply(decoded.get(), collect(seen));
        lumo_dictionary_apply(model.get(), collect(expected));
        EXPECT_EQ(seen, expected) << "round " << round;
        for (const std::string& key : key_alphabet) {
            EXPECT_EQ(lumo_dictionary_get_value(decoded.get(), key.c_str()) != nullptr,
                      lumo_dictionary_get_value(model.get(), key.c_str()) != nullptr)
                << "round " << round << ", key \"" << key << "\"";
            EXPECT_EQ(lumo_dictionary_get_int64(decoded.get(), key.c_str()),
                      lumo_dictionary_get_int64(model.get(), key.c_str()));
        }
        EXPECT_EQ(core_test::describe(decoded.get()), core_test::describe(model.get())) << "round " << round;
    }
}

// {"GUID": "<36 characters>", "routing": {"service": "relay", "note": "..."},
//  "list": ["one", "two"], "blob": <8 bytes>}
std::string message_body() {
    std::string body;
    put_map_header(body, 4);
    put_text(body, "GUID");
    put_text(body, std::string(36, 'G'));
    put_text(body, "routing");
    put_map_header(body, 2);
    put_text(body, "service");
    put_text(body, "relay");
    put_text(body, "note");
    put_text(body, std::string(40, 'n'));
    put_text(body, "list");
    body += static_cast<char>(0x92);
    put_text(body, "one");
    put_text(body, "two");
    put_text(body, "blob");
    body += "\xc4\x08" "bytes..." ;
    return body;
}

// Runs `body` on a thread of its own, whose block cache starts empty.
template <class F>
void on_fresh_thread(F body) {
    std::thread(body).join();
}

// Every text taken from a decoded message is NUL-terminated where it
// stands, with its own length, whatever followed it in the body.
TEST(DecodedMessage, TextsAreWholeAndNulTerminated) {
    lumo_ref message = decode(message_body());
    ASSERT_TRUE(message);
    EXPECT_EQ(std::string(lumo_dictionary_get_string(message.get(), "GUID")), std::string(36, 'G'));
    lumo_object_t routing = lumo_dictionary_get_value(message.get(), "routing");
    EXPECT_STREQ(lumo_dictionary_get_string(routing, "service"), "relay");
    EXPECT_EQ(std::string(lumo_dictionary_get_string(routing, "note")), std::string(40, 'n'));
    lumo_object_t list = lumo_dictionary_get_value(message.get(), "list");
    EXPECT_STREQ(lumo_string_get_string_ptr(lumo_array_get_value(list, 0)), "one");
    EXPECT_STREQ(lumo_string_get_string_ptr(lumo_array_get_value(list, 1)), "two");
    lumo_object_t blob = lumo_dictionary_get_value(message.get(), "blob");
    ASSERT_EQ(lumo_data_get_length(blob), 8u);
    EXPECT_EQ(std::string(static_cast<const char*>(lumo_data_get_bytes_ptr(blob)), 8), "bytes...");
    std::vector<std::string> keys;
    lumo_dictionary_apply(message.get(), [&](const char* key, lumo_object_t) {
        keys.emplace_back(key);
        return true;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"GUID", "routing", "list", "blob"}));
}

// What a handler may do with a message before its last reference goes.
struct keeping_case {
    const char* name;
    // Does it, given the message and a probe that counts its destruction
    // (borrowed); returns a part it kept (or null).
    lumo_object_t (*keep)(lumo_object_t message, lumo_object_t probe);
    bool probe_stored;       // the message now holds the probe
    const char* kept_shows;  // in the kept part's description
};

const keeping_case keeping_cases[] = {
    {"nothing",
     [](lumo_object_t, lumo_object_t probe) -> lumo_object_t {
         static_cast<void>(probe);
         return nullptr;
     },
     false, nullptr},
    {"retains the nested dictionary",
     [](lumo_object_t message, lumo_object_t probe) {
         static_cast<void>(probe);
         return lumo_retain(lumo_dictionary_get_value(message, "routing"));
     },
     false, "relay"},
    {"retains a string",
     [](lumo_object_t message, lumo_object_t probe) {
         static_cast<void>(probe);
         return lumo_retain(lumo_dictionary_get_value(message, "GUID"));
     },
     false, "GGGG"},
    {"retains an array element",
     [](lumo_object_t message, lumo_object_t probe) {
         static_cast<void>(probe);
         return lumo_retain(lumo_array_get_value(lumo_dictionary_get_value(message, "list"), 1));
     },
     false, "two"},
    {"stores into the nested dictionary",
     [](lumo_object_t message, lumo_object_t probe) -> lumo_object_t {
         lumo_dictionary_set_value(lumo_dictionary_get_value(message, "routing"), "probe", probe);
         return nullptr;
     },
     true, nullptr},
    {"replaces an entry of the message",
     [](lumo_object_t message, lumo_object_t probe) -> lumo_object_t {
         lumo_dictionary_set_value(message, "GUID", probe);
         return nullptr;
     },
     true, nullptr},
    {"removes an entry and stores in its place",
     [](lumo_object_t message, lumo_object_t probe) -> lumo_object_t {
         lumo_dictionary_set_value(message, "blob", nullptr);
         lumo_dictionary_set_value(message, "blob", probe);
         return nullptr;
     },
     true, nullptr},
    {"appends to the array",
     [](lumo_object_t message, lumo_object_t probe) -> lumo_object_t {
         lumo_array_append_value(lumo_dictionary_get_value(message, "list"), probe);
         return nullptr;
     },
     true, nullptr},
};

// Each case on a fresh thread: the blocks of the message come back to the
// thread's cache exactly when the last reference to anything of it goes
// (not before: a kept part still reads as it came), and what was stored in
// it is released with it.
TEST(DecodedMessage, GoesWholeOnlyWhenNothingOfItWasKept) {
    for (const keeping_case& c : keeping_cases) {
        on_fresh_thread([&c] {
            const std::string body = message_body();
            // One message first, so that the cache holds its blocks.
            lumo_release(decode_body(body));
            const size_t idle = cache::cached_bytes();
            ASSERT_GT(idle, 0u) << c.name;

            lumo_object_t message = decode_body(body);
            ASSERT_NE(message, nullptr) << c.name;
            int destroyed = 0;
            lumo_object_t probe = core_test::make_probe(&destroyed, LUMO_TYPE_NULL);
            lumo_object_t kept = c.keep(message, probe);
            lumo_release(probe);
            EXPECT_EQ(destroyed, c.probe_stored ? 0 : 1) << c.name;
            lumo_release(message);
            EXPECT_EQ(destroyed, 1) << c.name;
            if (kept != nullptr) {
                EXPECT_LT(cache::cached_bytes(), idle) << c.name << ": the message went with a part still kept";
                EXPECT_NE(core_test::describe(kept).find(c.kept_shows), std::string::npos)
                    << c.name << ": " << core_test::describe(kept);
                lumo_release(kept);
            }
            // The probe's block joined the cache as it went, and so did the
            // blocks a changed container grew into.
            const size_t back = idle + cache::rounded(sizeof(core_test::probe_object));
            if (c.probe_stored) {
                EXPECT_GE(cache::cached_bytes(), back) << c.name << ": the message's blocks did not all come back";
            } else {
                EXPECT_EQ(cache::cached_bytes(), back) << c.name << ": the message's blocks did not all come back";
            }
        });
    }
}

// A kept part may be dropped on another thread than the one that decoded
// the message, and the message's root there too.
TEST(DecodedMessage, PartsAndTheRootMayGoOnOtherThreads) {
    const std::string body = message_body();
    lumo_object_t message = decode_body(body);
    ASSERT_NE(message, nullptr);
    lumo_object_t note_holder = lumo_retain(lumo_dictionary_get_value(message, "routing"));
    std::thread([message] { lumo_release(message); }).join();
    std::string note;
    std::thread([&] {
        note = lumo_dictionary_get_string(note_holder, "note");
        lumo_release(note_holder);
    }).join();
    EXPECT_EQ(note, std::string(40, 'n'));
}

// Handlers may read one borrowed message from several threads at once and
// retain parts of it as they go (ThreadSanitizer checks the reads and the
// mark a retained part leaves on its message).
TEST(DecodedMessage, SeveralThreadsReadOneBorrowedMessage) {
    const std::string body = message_body();
    lumo_object_t message = decode_body(body);
    ASSERT_NE(message, nullptr);
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([message, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                lumo_object_t routing = lumo_dictionary_get_value(message, "routing");
                if (std::string(lumo_dictionary_get_string(routing, "service")) != "relay") ++wrong[t];
                if (lumo_string_get_length(lumo_dictionary_get_value(message, "GUID")) != 36) ++wrong[t];
                if (lumo_array_get_count(lumo_dictionary_get_value(message, "list")) != 2) ++wrong[t];
                if (i % 100 == t) lumo_release(lumo_retain(routing));
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    lumo_release(message);
}

}  // namespace
