// SPDX-License-Identifier: Apache-2.0
// Decoded messages: their dictionaries against the dictionary model (a
// key that comes twice keeps its first place and its last value, as a set
// again does), their texts left in the message's copy of the body, and the
// whole message given back at once when nothing of it was kept, object by
// object when something was (a part retained, a container changed). Each
// holds whether the maps below the top level are built as the message is
// decoded or deferred until first read (as a reply's are).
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
#include "object/dictionary_object.h"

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

// Whether the test under way defers nested maps (its parameter).
bool defer_nested = false;

lumo_object_t decode_body(const std::string& body, std::string* why = nullptr) {
    return lumo::wire::decode(body.data(), body.size(), 64, why, defer_nested);
}

lumo_ref decode(const std::string& body) {
    std::string why;
    lumo_ref decoded = lumo_ref::adopt(decode_body(body, &why));
    EXPECT_TRUE(decoded) << why;
    return decoded;
}

class DecodedMessage : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { defer_nested = GetParam(); }
    void TearDown() override { defer_nested = false; }
};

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
TEST_P(DecodedMessage, MapsWithRepeatedKeysMatchTheDictionaryModel) {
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
        // Deferred, the map under test is the value of an outer one.
        lumo_ref outer;
        lumo_ref decoded;
        if (defer_nested) {
            std::string wrapped;
            put_map_header(wrapped, 1);
            put_text(wrapped, "m");
            outer = decode(wrapped + body);
            ASSERT_TRUE(outer);
            decoded = lumo_ref::retain(lumo_dictionary_get_value(outer.get(), "m"));
        } else {
            decoded = decode(body);
        }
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
TEST_P(DecodedMessage, TextsAreWholeAndNulTerminated) {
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
TEST_P(DecodedMessage, GoesWholeOnlyWhenNothingOfItWasKept) {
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
TEST_P(DecodedMessage, PartsAndTheRootMayGoOnOtherThreads) {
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
TEST_P(DecodedMessage, SeveralThreadsReadOneBorrowedMessage) {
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

INSTANTIATE_TEST_SUITE_P(Maps, DecodedMessage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Deferred" : "Built"; });

// Deferred maps: built only once read, and then as if built at once, their
// texts whole and NUL-terminated wherever they stood: beside other deferred
// maps, last in the body, inside arrays, with maps of their own inside.
TEST(DeferredMaps, ANestedMapIsBuiltWhenFirstReadAndReadsAsIfBuiltAtOnce) {
    struct body_case {
        const char* name;
        std::string (*body)();
        const char* path;  // keys to the nested map, comma-separated
    };
    const body_case cases[] = {
        {"the last value of the body",
         [] {
             std::string b;
             put_map_header(b, 2);
             put_text(b, "i");
             put_int(b, 7);
             put_text(b, "m");
             put_map_header(b, 2);
             put_text(b, "k");
             put_text(b, "last text of the body");
             put_text(b, "j");
             put_text(b, std::string(40, 'x'));
             return b;
         },
         "m"},
        {"two nested maps side by side",
         [] {
             std::string b;
             put_map_header(b, 3);
             put_text(b, "a");
             put_map_header(b, 1);
             put_text(b, "ka");
             put_text(b, "text before the next map's header");
             put_text(b, "b");
             put_map_header(b, 1);
             put_text(b, "kb");
             put_text(b, "second");
             put_text(b, "c");
             put_text(b, "after");
             return b;
         },
         "b"},
        {"a map inside the nested map, last in it",
         [] {
             std::string b;
             put_map_header(b, 2);
             put_text(b, "m");
             put_map_header(b, 2);
             put_text(b, "t");
             put_text(b, "outer text");
             put_text(b, "inner");
             put_map_header(b, 1);
             put_text(b, "deep");
             put_text(b, "innermost text, last of its region");
             put_text(b, "z");
             put_text(b, "after the region");
             return b;
         },
         "m,inner"},
        {"a map inside an array",
         [] {
             std::string b;
             put_map_header(b, 1);
             put_text(b, "list");
             b += static_cast<char>(0x92);
             put_map_header(b, 1);
             put_text(b, "k");
             put_text(b, "in the array");
             put_text(b, "plain");
             return b;
         },
         ""},
        {"an empty nested map, a key twice",
         [] {
             std::string b;
             put_map_header(b, 2);
             put_text(b, "e");
             put_map_header(b, 0);
             put_text(b, "m");
             put_map_header(b, 3);
             put_text(b, "k");
             put_text(b, "first");
             put_text(b, "l");
             put_text(b, "middle");
             put_text(b, "k");
             put_text(b, "last");
             return b;
         },
         "m"},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.body();
        std::string why;
        lumo_ref built = lumo_ref::adopt(lumo::wire::decode(body.data(), body.size(), 64, &why));
        ASSERT_TRUE(built) << why;
        lumo_ref deferred = lumo_ref::adopt(lumo::wire::decode(body.data(), body.size(), 64, &why, true));
        ASSERT_TRUE(deferred) << why;
        // The first nested map on the path is not built until read.
        const std::string path = c.path;
        if (!path.empty()) {
            const std::string first = path.substr(0, path.find(','));
            lumo_object_t nested = lumo_dictionary_get_value(deferred.get(), first.c_str());
            ASSERT_NE(nested, nullptr);
            EXPECT_TRUE(lumo::detail::as_dictionary(nested)->deferred());
            EXPECT_GT(lumo_dictionary_get_count(nested), 0u);
            EXPECT_FALSE(lumo::detail::as_dictionary(nested)->deferred());
        }
        // Built, it is what the eager decoder made, texts and all.
        EXPECT_EQ(core_test::describe(deferred.get()), core_test::describe(built.get()));
        std::string again, from_built;
        EXPECT_TRUE(lumo::wire::encode(deferred.get(), again, 64, &why)) << why;
        EXPECT_TRUE(lumo::wire::encode(built.get(), from_built, 64, &why)) << why;
        EXPECT_EQ(again, from_built);
    }
}

// Several threads reading one deferred map at once build it once
// (ThreadSanitizer checks the build and the reads after it).
TEST(DeferredMaps, ThreadsReadingANestedMapAtOnceBuildItOnce) {
    for (int round = 0; round < 50; ++round) {
        const std::string body = message_body();
        lumo_object_t message = lumo::wire::decode(body.data(), body.size(), 64, nullptr, true);
        ASSERT_NE(message, nullptr);
        lumo_object_t routing = lumo_dictionary_get_value(message, "routing");
        std::vector<std::thread> readers;
        std::vector<int> wrong(4, 0);
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([routing, &wrong, t] {
                if (std::string(lumo_dictionary_get_string(routing, "note")) != std::string(40, 'n')) ++wrong[t];
                if (lumo_dictionary_get_count(routing) != 2) ++wrong[t];
            });
        }
        for (std::thread& r : readers) r.join();
        EXPECT_EQ(wrong, std::vector<int>(4, 0));
        lumo_release(message);
    }
}

}  // namespace
