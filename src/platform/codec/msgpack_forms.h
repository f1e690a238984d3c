// SPDX-License-Identifier: Apache-2.0
// The msgpack forms the encoder writes, each header in its shortest form (the
// forms msgpack-c's packer picks): one definition for the object encoder
// (wire_encode.cpp) and for bodies written directly (body_writer.cpp), so
// that both give the same bytes for the same value.
//
// Each form has its size (what a first pass adds up, so that a body is
// reserved once) and a writer at a raw position, which returns the position
// after it; the std::string forms append through the same writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace lumo::wire::forms {

// The largest length or count a msgpack header can state.
constexpr uint64_t kMaxWireLength = 0xFFFFFFFFu;
// The longest header: a tag and 8 bytes (an int64), or a uint64's fixext.
constexpr size_t kMaxHeaderBytes = 10;

inline char* tag(char* at, uint8_t byte) {
    *at = static_cast<char>(byte);
    return at + 1;
}

// `byte` followed by `value` big-endian in sizeof(U) bytes.
template <class U>
inline char* tagged(char* at, uint8_t byte, U value) {
    at[0] = static_cast<char>(byte);
    const auto bits = static_cast<uint64_t>(value);
    for (size_t i = 0; i < sizeof(U); ++i) at[1 + i] = static_cast<char>(bits >> (8 * (sizeof(U) - 1 - i)));
    return at + 1 + sizeof(U);
}

// A length or count: `Small` ORed with it below `SmallLimit`, else the 8-bit
// form (when there is one, `With8` non-zero), 16-bit or 32-bit.
template <uint8_t Small, uint32_t SmallLimit, uint8_t With8, uint8_t With16, uint8_t With32>
struct sized_form {
    static constexpr size_t size(uint32_t n) {
        if (n < SmallLimit) return 1;
        if (With8 != 0 && n < 256) return 2;
        return n < 65536 ? 3 : 5;
    }
    [[gnu::always_inline]] static char* write(char* at, uint32_t n) {
        if (n < SmallLimit) return tag(at, static_cast<uint8_t>(Small | n));
        if (With8 != 0 && n < 256) return tagged(at, With8, static_cast<uint8_t>(n));
        if (n < 65536) return tagged(at, With16, static_cast<uint16_t>(n));
        return tagged(at, With32, n);
    }
};
using map_form = sized_form<0x80, 16, 0, 0xde, 0xdf>;
using array_form = sized_form<0x90, 16, 0, 0xdc, 0xdd>;
using text_form = sized_form<0xa0, 32, 0xd9, 0xda, 0xdb>;
using bin_form = sized_form<0, 0, 0xc4, 0xc5, 0xc6>;

constexpr size_t kBoolSize = 1;
constexpr size_t kNilSize = 1;
constexpr size_t kUint64Size = 10;  // fixext 8 of ext type 1
constexpr size_t kFloat64Size = 9;

inline char* boolean(char* at, bool value) { return tag(at, value ? 0xc3 : 0xc2); }
inline char* nil(char* at) { return tag(at, 0xc0); }

inline size_t integer_size(int64_t v) {
    if (v < -(int64_t{1} << 5)) {
        if (v < -(int64_t{1} << 31)) return 9;
        if (v < -(int64_t{1} << 15)) return 5;
        return v < -(int64_t{1} << 7) ? 3 : 2;
    }
    if (v < (int64_t{1} << 7)) return 1;
    if (v < (int64_t{1} << 8)) return 2;
    if (v < (int64_t{1} << 16)) return 3;
    return v < (int64_t{1} << 32) ? 5 : 9;
}

inline char* integer(char* at, int64_t v) {
    if (v < -(int64_t{1} << 5)) {
        if (v < -(int64_t{1} << 31)) return tagged(at, 0xd3, v);
        if (v < -(int64_t{1} << 15)) return tagged(at, 0xd2, static_cast<int32_t>(v));
        if (v < -(int64_t{1} << 7)) return tagged(at, 0xd1, static_cast<int16_t>(v));
        return tagged(at, 0xd0, static_cast<int8_t>(v));
    }
    if (v < (int64_t{1} << 7)) return tag(at, static_cast<uint8_t>(v));  // positive or negative fixint
    if (v < (int64_t{1} << 8)) return tagged(at, 0xcc, static_cast<uint8_t>(v));
    if (v < (int64_t{1} << 16)) return tagged(at, 0xcd, static_cast<uint16_t>(v));
    if (v < (int64_t{1} << 32)) return tagged(at, 0xce, static_cast<uint32_t>(v));
    return tagged(at, 0xcf, static_cast<uint64_t>(v));
}

// A uint64 is always the fixext 8 of ext type 1 (wire_codec.h says why).
inline char* uint64_ext(char* at, uint64_t v) {
    at = tag(at, 0xd7);
    at = tag(at, 1);
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (56 - 8 * i));
    return at + 8;
}

// Always float64: msgpack's pack_double sends integral values as integers,
// which would come back as int64 (and lose -0.0).
inline char* float64(char* at, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return tagged(at, 0xcb, bits);
}

// Appending forms, for writers that grow a string as they go.
template <class Write>
inline void append(std::string& out, Write write) {
    char bytes[kMaxHeaderBytes];
    out.append(bytes, static_cast<size_t>(write(bytes) - bytes));
}
inline void map_header(std::string& out, uint32_t count) {
    append(out, [count](char* at) { return map_form::write(at, count); });
}
inline void array_header(std::string& out, uint32_t count) {
    append(out, [count](char* at) { return array_form::write(at, count); });
}
inline void text_header(std::string& out, uint32_t length) {
    append(out, [length](char* at) { return text_form::write(at, length); });
}
inline void boolean(std::string& out, bool value) { out.push_back(value ? '\xc3' : '\xc2'); }
inline void integer(std::string& out, int64_t v) {
    append(out, [v](char* at) { return integer(at, v); });
}
inline void uint64_ext(std::string& out, uint64_t v) {
    append(out, [v](char* at) { return uint64_ext(at, v); });
}

}  // namespace lumo::wire::forms
