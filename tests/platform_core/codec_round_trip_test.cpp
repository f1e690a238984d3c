// SPDX-License-Identifier: Apache-2.0
// The wire codec: what goes in comes out, kind for kind, and what cannot be
// sent is refused before anything is written.
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "codec_test_support.h"

namespace {

using core_test::decoded;
using core_test::describe;
using core_test::encoded;

TEST(WireCodec, NestedDictionaryOfEveryKindRoundTrips) {
    lumo_ref original = core_test::every_kind();
    lumo_ref back = decoded(encoded(original.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(back.get()), describe(original.get()));

    // Kinds survive, not only texts: the integer kinds stay apart.
    lumo_object_t b = back.get();
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(b, "small int64")), LUMO_TYPE_INT64);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(b, "small uint64")), LUMO_TYPE_UINT64);
    EXPECT_EQ(lumo_dictionary_get_int64(b, "int64 min"), INT64_MIN);
    EXPECT_EQ(lumo_dictionary_get_int64(b, "int64 max"), INT64_MAX);
    EXPECT_EQ(lumo_dictionary_get_uint64(b, "uint64 max"), UINT64_MAX);
    EXPECT_TRUE(std::signbit(lumo_dictionary_get_double(b, "negative zero")));
    EXPECT_TRUE(std::isnan(lumo_dictionary_get_double(b, "not a number")));
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(b, "null")), LUMO_TYPE_NULL);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(b, "empty data")), LUMO_TYPE_DATA);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(b, "yes")), LUMO_TYPE_BOOL);
    lumo_object_t data = lumo_dictionary_get_value(b, "data");
    ASSERT_EQ(lumo_data_get_length(data), 3u);
    EXPECT_EQ(std::memcmp(lumo_data_get_bytes_ptr(data), "\x00\x01\xff", 3), 0);
    lumo_object_t inner = lumo_dictionary_get_value(b, "inner");
    EXPECT_EQ(lumo_get_type(inner), LUMO_TYPE_DICTIONARY);
    EXPECT_STREQ(lumo_dictionary_get_string(lumo_dictionary_get_value(inner, "deeper"), "leaf"), "x");
    EXPECT_EQ(lumo_array_get_count(lumo_dictionary_get_value(b, "list")), 3u);

    // And the encoding is stable: the same value encodes to the same bytes.
    EXPECT_EQ(encoded(back.get()), encoded(original.get()));
}

TEST(WireCodec, NaNKeepsItsBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    uint64_t sent_bits = 0;
    std::memcpy(&sent_bits, &nan, sizeof nan);
    lumo_ref value = lumo_ref::adopt(lumo_double_create(nan));
    const double received = lumo_double_get_value(decoded(encoded(value.get())).get());
    uint64_t received_bits = 0;
    std::memcpy(&received_bits, &received, sizeof received);
    EXPECT_EQ(received_bits, sent_bits);
}

TEST(WireCodec, EncodingLayout) {
    struct layout_case {
        lumo_ref object;
        std::string bytes;
    } cases[] = {
        {lumo_ref::adopt(lumo_int64_create(1)), std::string("\x01", 1)},
        {lumo_ref::adopt(lumo_int64_create(-1)), std::string("\xff", 1)},
        {lumo_ref::adopt(lumo_uint64_create(1)), std::string("\xd7\x01\x00\x00\x00\x00\x00\x00\x00\x01", 10)},
        {lumo_ref::adopt(lumo_double_create(1.0)), std::string("\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00", 9)},
        {lumo_ref::adopt(lumo_null_create()), std::string("\xc0", 1)},
        {lumo_ref::adopt(lumo_bool_create(true)), std::string("\xc3", 1)},
        {lumo_ref::adopt(lumo_data_create("ab", 2)), std::string("\xc4\x02" "ab", 4)},
        {lumo_ref::adopt(lumo_string_create("ab")), std::string("\xa2" "ab", 3)},
        {lumo_ref::adopt(lumo_array_create(nullptr, 0)), std::string("\x90", 1)},
        {core_test::dictionary(), std::string("\x80", 1)},
    };
    for (const layout_case& c : cases) {
        EXPECT_EQ(encoded(c.object.get()), c.bytes) << describe(c.object.get());
        EXPECT_EQ(describe(decoded(c.bytes).get()), describe(c.object.get()));
    }
}

TEST(WireCodec, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    // {"a": 1, "b": 2, "a": 3}
    const std::string bytes("\x83\xa1" "a\x01\xa1" "b\x02\xa1" "a\x03", 10);
    lumo_ref d = decoded(bytes);
    ASSERT_EQ(lumo_dictionary_get_count(d.get()), 2u);
    EXPECT_EQ(describe(d.get()), "<dictionary: 2 entries> {\n\t\"a\": <int64: 3>,\n\t\"b\": <int64: 2>\n}");
}

TEST(WireCodec, Float32IsReadAsDouble) {
    lumo_ref value = decoded(std::string("\xca\x3f\xc0\x00\x00", 5));
    EXPECT_EQ(lumo_get_type(value.get()), LUMO_TYPE_DOUBLE);
    EXPECT_EQ(lumo_double_get_value(value.get()), 1.5);
}

TEST(WireCodec, DepthLimitCountsContainers) {
    // Three containers: a dictionary holding an array holding a dictionary.
    lumo_ref inner = core_test::dictionary();
    lumo_ref array = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    lumo_array_append_value(array.get(), inner.get());
    lumo_ref outer = core_test::dictionary();
    lumo_dictionary_set_value(outer.get(), "a", array.get());

    std::string out = "prefix";
    std::string why;
    EXPECT_FALSE(lumo::wire::encode(outer.get(), out, 2, &why));
    EXPECT_NE(why.find("nesting deeper than 2"), std::string::npos) << why;
    EXPECT_EQ(out, "prefix") << "a refused encoding leaves the output as it was";
    ASSERT_TRUE(lumo::wire::encode(outer.get(), out, 3, &why)) << why;

    const std::string bytes = out.substr(6);
    EXPECT_EQ(lumo::wire::decode(bytes.data(), bytes.size(), 2, &why), nullptr);
    EXPECT_NE(why.find("nesting deeper than 2"), std::string::npos) << why;
    EXPECT_NE(decoded(bytes, 3), nullptr);
    // Scalars at the top need no depth at all.
    lumo_ref scalar = lumo_ref::adopt(lumo_int64_create(5));
    EXPECT_EQ(lumo_int64_get_value(decoded(encoded(scalar.get(), 0), 0).get()), 5);
}

TEST(WireCodec, UnsendableObjectsAreRefused) {
    int destroyed = 0;
    lumo_ref connection = lumo_ref::adopt(core_test::make_probe(&destroyed));
    lumo_ref error = lumo_ref::adopt(lumo_error_create("e"));
    struct refusal_case {
        const char* name;
        lumo_ref object;
        const char* reason;
    } cases[] = {
        {"error", lumo_ref::adopt(lumo_error_create("e")), "type error cannot be encoded"},
        {"connection", lumo_ref::retain(connection.get()), "type connection cannot be encoded"},
        {"nested error", core_test::dictionary(), "type error cannot be encoded"},
        {"invalid UTF-8 string", lumo_ref::adopt(lumo_string_create("\xc3(")), "a string is not UTF-8"},
        {"invalid UTF-8 key", core_test::dictionary(), "a key is not UTF-8"},
        {"null object", nullptr, "null object"},
    };
    lumo_dictionary_set_value(cases[2].object.get(), "inner", error.get());
    lumo_dictionary_set_int64(cases[4].object.get(), "\xff", 1);
    for (const refusal_case& c : cases) {
        std::string out = "kept";
        std::string why;
        EXPECT_FALSE(lumo::wire::encode(c.object.get(), out, 8, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(out, "kept") << c.name;
        EXPECT_FALSE(lumo::wire::encode(c.object.get(), out, 8, nullptr)) << c.name;
    }
}

// Texts are checked once (a decoded one on its way in, a local one at its
// first encoding); a key added afterwards is checked again.
TEST(WireCodec, AKeyAddedAfterAnEncodingOrADecodingIsStillChecked) {
    lumo_ref local = core_test::every_kind();
    const std::string bytes = core_test::encoded(local.get());
    lumo_ref received = core_test::decoded(bytes);
    EXPECT_EQ(core_test::encoded(received.get()), bytes);
    for (lumo_object_t d : {local.get(), received.get()}) {
        lumo_dictionary_set_int64(d, "\xc0\xaf", 1);
        std::string out;
        std::string why;
        EXPECT_FALSE(lumo::wire::encode(d, out, core_test::test_depth, &why));
        EXPECT_NE(why.find("a key is not UTF-8"), std::string::npos) << why;
        lumo_dictionary_set_value(d, "\xc0\xaf", nullptr);
    }
    EXPECT_EQ(core_test::encoded(local.get()), bytes);
    EXPECT_EQ(core_test::encoded(received.get()), bytes);
    // A string refused in one message is refused in every other.
    lumo_ref bad = lumo_ref::adopt(lumo_string_create("\xed\xa0\x80"));
    for (int i = 0; i < 2; ++i) {
        lumo_ref holder = core_test::dictionary();
        lumo_dictionary_set_value(holder.get(), "s", bad.get());
        std::string out;
        std::string why;
        EXPECT_FALSE(lumo::wire::encode(holder.get(), out, core_test::test_depth, &why));
        EXPECT_NE(why.find("a string is not UTF-8"), std::string::npos) << why;
    }
}

// The objects of a decoded message share one block of memory, yet each
// lives as long as its own references: parts kept after the message is
// released stay whole, wherever their last release happens.
TEST(WireCodec, PartsOfADecodedMessageOutliveItOnAnyThread) {
    const std::string bytes = core_test::encoded(core_test::every_kind().get());
    constexpr int kMessages = 64;
    std::vector<lumo_object_t> kept;
    for (int i = 0; i < kMessages; ++i) {
        lumo_ref message = core_test::decoded(bytes);
        lumo_object_t inner = lumo_dictionary_get_value(message.get(), "inner");
        lumo_object_t text = lumo_dictionary_get_value(message.get(), "unicode");
        ASSERT_NE(inner, nullptr);
        ASSERT_NE(text, nullptr);
        kept.push_back(lumo_retain(inner));
        kept.push_back(lumo_retain(text));
        // Replacing a value drops a decoded object while the rest live.
        lumo_dictionary_set_int64(message.get(), "negative", 1);
    }
    // Messages gone, parts intact.
    for (size_t i = 0; i < kept.size(); i += 2) {
        EXPECT_EQ(lumo_dictionary_get_int64(kept[i], "interval"), 300);
        EXPECT_STREQ(lumo_string_get_string_ptr(kept[i + 1]), "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80");
    }
    // The last references go on two threads at once; one thread first grows
    // its dictionaries well past what was decoded (their entries move from
    // the message's block to the heap).
    std::thread other([&] {
        for (size_t i = 0; i < kept.size(); i += 2) {
            for (int k = 0; k < 40; ++k) {
                lumo_dictionary_set_int64(kept[i], ("a key added later, number " + std::to_string(k)).c_str(), k);
            }
            EXPECT_EQ(lumo_dictionary_get_count(kept[i]), 42u);
            EXPECT_EQ(lumo_dictionary_get_int64(kept[i], "interval"), 300);
            lumo_release(kept[i]);
        }
    });
    for (size_t i = 1; i < kept.size(); i += 2) lumo_release(kept[i]);
    other.join();
}

TEST(WireCodec, EncodingStopsAtTheByteLimit) {
    // A value shared by many parents encodes once per parent: far larger
    // than it is in memory. The limit stops it without building it first.
    std::string big(1000, 'x');
    lumo_ref level = lumo_ref::adopt(lumo_string_create(big.c_str()));
    for (int i = 0; i < 30; ++i) {
        const lumo_object_t both[] = {level.get(), level.get()};
        level = lumo_ref::adopt(lumo_array_create(both, 2));
    }
    std::string out;
    std::string why;
    EXPECT_FALSE(lumo::wire::encode(level.get(), out, 64, &why, 1 << 20));
    EXPECT_NE(why.find("larger than the limit"), std::string::npos) << why;
    EXPECT_TRUE(out.empty());

    // Exactly at the limit is allowed; one byte less is not.
    lumo_ref text = lumo_ref::adopt(lumo_string_create("abc"));
    EXPECT_TRUE(lumo::wire::encode(text.get(), out, 1, &why, 4)) << why;
    out.clear();
    EXPECT_FALSE(lumo::wire::encode(text.get(), out, 1, &why, 3));
}

// A 4-character key unique to `i`, in a plain alphabet of 64 characters.
std::string key_for(uint32_t i) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key;
    for (int shift = 18; shift >= 0; shift -= 6) key.push_back(alphabet[(i >> shift) & 63]);
    return key;
}

TEST(WireCodec, LargeMapsOfDistinctAndRepeatedKeysDecode) {
    // About 4 MiB of distinct short keys: decoding must stay linear (the
    // speed itself is measured by the benchmarks, not here).
    const uint32_t count = 700000;
    const uint32_t claimed = count + 1;  // the first key comes again at the end
    std::string bytes("\xdf", 1);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((claimed >> shift) & 0xFF));
    for (uint32_t i = 0; i < count; ++i) {
        bytes.push_back('\xa4');
        bytes += key_for(i);
        bytes.push_back('\xc0');
    }
    bytes.push_back('\xa4');
    bytes += key_for(0);
    bytes.push_back('\x07');
    lumo_ref d = decoded(bytes);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(lumo_dictionary_get_count(d.get()), count);
    EXPECT_EQ(lumo_dictionary_get_int64(d.get(), key_for(0).c_str()), 7);
    const char* first_key = nullptr;
    lumo_dictionary_apply(d.get(), [&](const char* key, lumo_object_t) {
        first_key = key;
        return false;
    });
    EXPECT_EQ(std::string(first_key), key_for(0));
    for (uint32_t i = 1; i < count; i += 9973) {
        EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d.get(), key_for(i).c_str())), LUMO_TYPE_NULL) << i;
    }
}

}  // namespace
