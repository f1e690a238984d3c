// SPDX-License-Identifier: Apache-2.0
// The encoder writes msgpack itself: each value must come out byte for byte
// as msgpack-c's packer writes it (the shortest form of every header), at
// every boundary between two forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "codec_test_support.h"

namespace {


// The encoding of `value` alone, by the encoder under test.
std::string ours(lumo_object_t value) {
    // The values encoded here nest at most one level, so the limit of 8 never decides the result.
    std::string out;
    std::string why;
    EXPECT_TRUE(lumo::wire::encode(value, out, 8, &why)) << why;
    return out;
}

// `pack` gets the packer and makes the calls for one value. The result is built from pointer and
// length because encodings contain zero bytes.
template <class F>
std::string theirs(F&& pack) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    pack(packer);
    return std::string(buffer.data(), buffer.size());
}

TEST(WireLayout, IntegersTakeMsgpacksShortestFormAtEveryBoundary) {
    std::vector<int64_t> values = {INT64_MIN, INT64_MAX, 0, -1, 1};
    // 62 is the last power used because 2^62 + 1 and its negative still fit an int64_t, while a
    // shift by 63 would not; the two extremes are therefore listed by hand above.
    for (int bits : {5, 7, 8, 15, 16, 31, 32, 62}) {
        const int64_t edge = int64_t{1} << bits;
        // For 5 bits this gives 31, 32, 33, -33, -32 and -31, where -32 is the last negative
        // number that fits in a single byte.
        for (int64_t v : {edge - 1, edge, edge + 1, -edge - 1, -edge, -edge + 1}) values.push_back(v);
    }
    for (int64_t v : values) {
        lumo_ref object = lumo_ref::adopt(lumo_int64_create(v));
        EXPECT_EQ(ours(object.get()), theirs([v](auto& p) { p.pack(v); })) << v;
    }
}

TEST(WireLayout, TextsDataAndContainersTakeMsgpacksHeaderAtEveryBoundary) {
    // One list serves three kinds: 15 and 16 matter for arrays, 31 and 32 for texts, and the
    // larger pairs for all of them. Data has no one-byte header, so even 0 bytes take a separate
    // length byte.
    for (size_t n : {0u, 1u, 15u, 16u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
        const std::string text(n, 't');
        lumo_ref string = lumo_ref::adopt(lumo_string_create(text.c_str()));
        EXPECT_EQ(ours(string.get()), theirs([&](auto& p) { p.pack(text); })) << n;

        lumo_ref data = lumo_ref::adopt(lumo_data_create(text.data(), n));
        EXPECT_EQ(ours(data.get()), theirs([&](auto& p) {
                      p.pack_bin(static_cast<uint32_t>(n));
                      p.pack_bin_body(text.data(), static_cast<uint32_t>(n));
                  }))
            << n;

        lumo_ref array = lumo_ref::adopt(lumo_array_create(nullptr, 0));
        for (size_t i = 0; i < n; ++i) lumo_array_append_value(array.get(), lumo_null_create());
        EXPECT_EQ(ours(array.get()), theirs([&](auto& p) {
                      p.pack_array(static_cast<uint32_t>(n));
                      for (size_t i = 0; i < n; ++i) p.pack_nil();
                  }))
            << n;
    }
    for (size_t n : {0u, 15u, 16u, 17u}) {
        lumo_ref map = core_test::dictionary();
        std::vector<std::string> keys;
        // The expected side packs the keys in this same order, so the encoder must also write
        // entries in the order they were set.
        for (size_t i = 0; i < n; ++i) {
            keys.push_back("k" + std::to_string(i));
            lumo_dictionary_set_bool(map.get(), keys.back().c_str(), i % 2 == 0);
        }
        EXPECT_EQ(ours(map.get()), theirs([&](auto& p) {
                      p.pack_map(static_cast<uint32_t>(n));
                      for (size_t i = 0; i < n; ++i) {
                          p.pack(keys[i]);
                          p.pack(i % 2 == 0);
                      }
                  }))
            << n;
    }
}

TEST(WireLayout, Uint64IsFixext8OfTypeOneBigEndian) {
    // All eight bytes differ, so a swapped or reversed byte order cannot go unnoticed.
    lumo_ref value = lumo_ref::adopt(lumo_uint64_create(0x0102030405060708ULL));
    const char expected[] = {'\xd7', '\x01', 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ours(value.get()), std::string(expected, sizeof expected));
    EXPECT_EQ(ours(value.get()), theirs([](auto& p) {
                  const char body[] = {1, 2, 3, 4, 5, 6, 7, 8};
                  // msgpack-c picks the fixext8 marker by itself for a length of 8.
                  p.pack_ext(8, 1);
                  p.pack_ext_body(body, 8);
              }));
}

}  // namespace
