// SPDX-License-Identifier: Apache-2.0
// The msgpack forms the encoder writes, each header in its shortest form (the
// forms msgpack-c's packer picks): one definition for the object encoder
// (wire_encode.cpp) and for bodies written directly (body_writer.cpp), so
// that both give the same bytes for the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace lumo::wire::forms {

// The largest length or count a msgpack header can state.
constexpr uint64_t kMaxWireLength = 0xFFFFFFFFu;
// The longest header: a tag and 8 bytes (an int64, a uint64's fixext).
constexpr size_t kMaxHeaderBytes = 10;

inline void tag(std::string& out, uint8_t byte) { out.push_back(static_cast<char>(byte)); }

// `byte` followed by `value` big-endian in sizeof(U) bytes.
template <class U>
inline void tagged(std::string& out, uint8_t byte, U value) {
    char bytes[1 + sizeof(U)];
    bytes[0] = static_cast<char>(byte);
    const auto bits = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(U); ++i) bytes[1 + i] = static_cast<char>(bits >> (8 * (sizeof(U) - 1 - i)));
    out.append(bytes, sizeof bytes);
}

// A length or count: `Small` ORed with it below `SmallLimit`, else the 8-bit
// form (when there is one, `With8` non-zero), 16-bit or 32-bit.
template <uint8_t Small, uint32_t SmallLimit, uint8_t With8, uint8_t With16, uint8_t With32>
[[gnu::always_inline]] inline void sized(std::string& out, uint32_t n) {
    if (n < SmallLimit) {
        tag(out, static_cast<uint8_t>(Small | n));
    } else if (With8 != 0 && n < 256) {
        tagged(out, With8, static_cast<uint8_t>(n));
    } else if (n < 65536) {
        tagged(out, With16, static_cast<uint16_t>(n));
    } else {
        tagged(out, With32, n);
    }
}

inline void map_header(std::string& out, uint32_t count) { sized<0x80, 16, 0, 0xde, 0xdf>(out, count); }
inline void array_header(std::string& out, uint32_t count) { sized<0x90, 16, 0, 0xdc, 0xdd>(out, count); }
inline void text_header(std::string& out, uint32_t length) { sized<0xa0, 32, 0xd9, 0xda, 0xdb>(out, length); }
inline void bin_header(std::string& out, uint32_t length) { sized<0, 0, 0xc4, 0xc5, 0xc6>(out, length); }
inline void boolean(std::string& out, bool value) { tag(out, value ? 0xc3 : 0xc2); }
inline void nil(std::string& out) { tag(out, 0xc0); }

inline void integer(std::string& out, int64_t v) {
    if (v < -(int64_t{1} << 5)) {
        if (v < -(int64_t{1} << 31)) {
            tagged(out, 0xd3, v);
        } else if (v < -(int64_t{1} << 15)) {
            tagged(out, 0xd2, static_cast<int32_t>(v));
        } else if (v < -(int64_t{1} << 7)) {
            tagged(out, 0xd1, static_cast<int16_t>(v));
        } else {
            tagged(out, 0xd0, static_cast<int8_t>(v));
        }
    } else if (v < (int64_t{1} << 7)) {
        tag(out, static_cast<uint8_t>(v));  // positive or negative fixint
    } else if (v < (int64_t{1} << 8)) {
        tagged(out, 0xcc, static_cast<uint8_t>(v));
    } else if (v < (int64_t{1} << 16)) {
        tagged(out, 0xcd, static_cast<uint16_t>(v));
    } else if (v < (int64_t{1} << 32)) {
        tagged(out, 0xce, static_cast<uint32_t>(v));
    } else {
        tagged(out, 0xcf, static_cast<uint64_t>(v));
    }
}

// A uint64 is always the fixext 8 of ext type 1 (wire_codec.h says why).
inline void uint64_ext(std::string& out, uint64_t v) {
    char bytes[10] = {static_cast<char>(0xd7), 1};
    for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<char>(v >> (56 - 8 * i));
    out.append(bytes, sizeof bytes);
}

// Always float64: msgpack's pack_double sends integral values as integers,
// which would come back as int64 (and lose -0.0).
inline void float64(std::string& out, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    char bytes[9] = {static_cast<char>(0xcb)};
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.append(bytes, sizeof bytes);
}

}  // namespace lumo::wire::forms
