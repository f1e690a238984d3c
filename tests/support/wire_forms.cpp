// SPDX-License-Identifier: Apache-2.0
#include "wire_forms.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "lumo/lumo.h"

namespace velk::test {

namespace {

// `marker` followed by the low `width` bytes of `value`, big-endian.
std::string tagged(unsigned char marker, uint64_t value, int width) {
    std::string out(1, static_cast<char>(marker));
    // tagged(0xcd, 256, 2) gives cd 01 00. Bytes of `value` above `width` are dropped, which lets
    // a sign-extended negative number be passed for a narrow form.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

std::string float32_bytes(float value) {
    uint32_t bits = 0;
    // Copying the bits keeps the sign of -0.0 and the pattern of a NaN. 1.5f gives ca 3f c0 00 00.
    std::memcpy(&bits, &value, sizeof bits);
    return tagged(0xca, bits, 4);
}

// Takes bits instead of a double, so that a row can fix the exact pattern, a NaN's payload
// included.
std::string float64_bits(uint64_t bits) { return tagged(0xcb, bits, 8); }

double double_of_bits(uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

lumo_ref int64(int64_t v) { return lumo_ref::adopt(lumo_int64_create(v)); }
lumo_ref uint64(uint64_t v) { return lumo_ref::adopt(lumo_uint64_create(v)); }
lumo_ref real(double v) { return lumo_ref::adopt(lumo_double_create(v)); }
// Only a C string is passed on, so `v` must hold no NUL; data() below passes the length and can
// carry one.
lumo_ref text(const std::string& v) { return lumo_ref::adopt(lumo_string_create(v.c_str())); }
lumo_ref data(const std::string& v) { return lumo_ref::adopt(lumo_data_create(v.data(), v.size())); }

// An array of `count` nulls, and a map of `count` entries "k0".."k<n-1>"
// holding their index; with the msgpack of their entries.
lumo_ref nulls(size_t count) {
    lumo_ref array = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    lumo_ref null = lumo_ref::adopt(lumo_null_create());
    for (size_t i = 0; i < count; ++i) lumo_array_append_value(array.get(), null.get());
    return array;
}

// 0xc0 is msgpack's nil, one byte for each entry of nulls(count).
std::string null_entries(size_t count) { return std::string(count, '\xc0'); }

// Used for the value and for its bytes, so that the keys on both sides agree.
std::string key(size_t i) { return "k" + std::to_string(i); }

lumo_ref numbered(size_t count) {
    lumo_ref map = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    // i % 100 stays below 128, so numbered_entries can write each value as a one-byte positive
    // fixint.
    for (size_t i = 0; i < count; ++i) lumo_dictionary_set_int64(map.get(), key(i).c_str(), static_cast<int64_t>(i % 100));
    return map;
}

std::string numbered_entries(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const std::string k = key(i);
        // A fixstr header holds lengths up to 31, and these keys are far shorter. Entry 10 becomes
        // a3 6b 31 30 0a: the header, "k10" and the value 10.
        out.push_back(static_cast<char>(0xa0 | k.size()));
        out += k;
        out.push_back(static_cast<char>(i % 100));
    }
    return out;
}

// A text of `length` bytes: ASCII, or (when `wide`) made of "ü" and "😀"
// with ASCII to fill.
std::string filler(size_t length, bool wide) {
    std::string out;
    // Each step adds four bytes, one "😀" or two "ü", so no character is cut. A length of 31 takes
    // seven steps (28 bytes) and three ASCII letters.
    if (wide) {
        while (out.size() + 4 <= length) out += out.size() % 12 == 0 ? "\xf0\x9f\x98\x80" : "\xc3\xbc\xc3\xbc";
    }
    while (out.size() < length) out.push_back(static_cast<char>('a' + out.size() % 26));
    return out;
}

// The str header of `length` bytes in the form of width `width` (0: fixstr).
std::string str_header(size_t length, int width) {
    // The caller picks the width, so a header can be longer than the text needs. The length must
    // fit it: up to 31 for fixstr, 255 for one byte, 65535 for two.
    switch (width) {
        case 0:
            return std::string(1, static_cast<char>(0xa0 | length));
        case 1:
            return tagged(0xd9, length, 1);
        case 2:
            return tagged(0xda, length, 2);
        default:
            return tagged(0xdb, length, 4);
    }
}

// 0x91 is an array of one element, so a depth of 2 gives 91 91 c0.
std::string nested_arrays(int depth) { return std::string(static_cast<size_t>(depth), '\x91') + "\xc0"; }

// The value that nested_arrays(depth) encodes, built from the inside out: a null, then one array
// around it in each round.
lumo_ref nested_value(int depth) {
    lumo_ref value = lumo_ref::adopt(lumo_null_create());
    for (int i = 0; i < depth; ++i) {
        // `value` still holds the inner object while the new array is created from it, and lets go
        // only at the assignment.
        lumo_object_t inner = value.get();
        value = lumo_ref::adopt(lumo_array_create(&inner, 1));
    }
    return value;
}

// Builds the table in two kinds of row: accept pairs bytes with the value they must read as and
// leaves the refusal empty, refuse gives an empty lumo_ref with the reason and its position.
std::vector<wire_form> build() {
    std::vector<wire_form> rows;
    auto accept = [&rows](std::string name, std::string bytes, lumo_ref expected) {
        rows.push_back(wire_form{std::move(name), std::move(bytes), std::move(expected), {}, 0});
    };
    // `at` is the offset in `bytes` of the refused value: 0 for the outermost one, more for one
    // inside a container, kNoOffset when the message names no position.
    auto refuse = [&rows](std::string name, std::string bytes, std::string reason, size_t at = 0) {
        rows.push_back(wire_form{std::move(name), std::move(bytes), lumo_ref(), std::move(reason), at});
    };

    // nil and bool
    accept("nil", "\xc0", lumo_ref::adopt(lumo_null_create()));
    accept("false", "\xc2", lumo_ref::adopt(lumo_bool_create(false)));
    accept("true", "\xc3", lumo_ref::adopt(lumo_bool_create(true)));

    // Unsigned forms: each width at 0 (longer than needed) and at its top.
    accept("positive fixint 0", std::string(1, '\0'), int64(0));
    accept("positive fixint 127", "\x7f", int64(127));
    // All three tops fit in an int64, so these unsigned forms are expected to read as int64. The
    // 8-byte form, whose upper half does not fit, has its own rows below.
    const struct {
        unsigned char marker;
        int width;
        uint64_t top;
    } unsigned_forms[] = {{0xcc, 1, 0xff}, {0xcd, 2, 0xffff}, {0xce, 4, 0xffffffffu}};
    for (const auto& f : unsigned_forms) {
        const std::string n = "uint" + std::to_string(8 * f.width);
        accept(n + " 0", tagged(f.marker, 0, f.width), int64(0));
        accept(n + " 1", tagged(f.marker, 1, f.width), int64(1));
        accept(n + " top", tagged(f.marker, f.top, f.width), int64(static_cast<int64_t>(f.top)));
    }
    accept("uint64 0", tagged(0xcf, 0, 8), int64(0));
    accept("uint64 INT64_MAX", tagged(0xcf, INT64_MAX, 8), int64(INT64_MAX));
    // The expected type changes here: 2^63 - 1 above is the last int64, and 2^63 is the first
    // value that needs a uint64.
    accept("uint64 INT64_MAX + 1", tagged(0xcf, uint64_t{1} << 63, 8), uint64(uint64_t{1} << 63));
    accept("uint64 UINT64_MAX", tagged(0xcf, UINT64_MAX, 8), uint64(UINT64_MAX));

    // Signed forms: each width at its bottom, at -1, and holding a
    // non-negative value (which msgpack allows).
    accept("negative fixint -1", "\xff", int64(-1));
    accept("negative fixint -32", "\xe0", int64(-32));
    const struct {
        unsigned char marker;
        int width;
        int64_t bottom;
        int64_t top;
    } signed_forms[] = {{0xd0, 1, INT8_MIN, INT8_MAX},
                        {0xd1, 2, INT16_MIN, INT16_MAX},
                        {0xd2, 4, INT32_MIN, INT32_MAX},
                        {0xd3, 8, INT64_MIN, INT64_MAX}};
    for (const auto& f : signed_forms) {
        const std::string n = "int" + std::to_string(8 * f.width);
        // The cast extends the sign to 64 bits and tagged keeps the low bytes: INT8_MIN ends in
        // 80, so the row is d0 80.
        accept(n + " bottom", tagged(f.marker, static_cast<uint64_t>(f.bottom), f.width), int64(f.bottom));
        // -1 is all ones at any width, so UINT64_MAX serves every form; int16 gives d1 ff ff.
        accept(n + " -1", tagged(f.marker, UINT64_MAX, f.width), int64(-1));
        accept(n + " 0", tagged(f.marker, 0, f.width), int64(0));
        accept(n + " top", tagged(f.marker, static_cast<uint64_t>(f.top), f.width), int64(f.top));
    }

    // The platform's own uint64 form, in every ext header that can hold it.
    const std::string one = tagged(0x01, 1, 8);  // type 1, then the value 1
    const std::string top = tagged(0x01, UINT64_MAX, 8);
    // 0xd7 heads an ext of exactly 8 bytes. In this form even 0 and 1 are expected as uint64,
    // where the plain 0xcf form gives int64.
    accept("uint64 ext 0", "\xd7" + tagged(0x01, 0, 8), uint64(0));
    accept("uint64 ext 1", "\xd7" + one, uint64(1));
    accept("uint64 ext UINT64_MAX", "\xd7" + top, uint64(UINT64_MAX));
    // The length 08 counts the value alone, not the type byte that follows the header.
    accept("uint64 ext in ext8", std::string("\xc7\x08", 2) + one, uint64(1));
    // The explicit length keeps the zero bytes, at which the string would otherwise end.
    accept("uint64 ext in ext16", std::string("\xc8\x00\x08", 3) + one, uint64(1));
    accept("uint64 ext in ext32", std::string("\xc9\x00\x00\x00\x08", 5) + top, uint64(UINT64_MAX));

    // Floats: float32 reads as the double it converts to.
    const float f32[] = {1.5f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
    // Matched with f32 by index, so both lists must keep the same order and length.
    const char* f32_names[] = {"1.5", "-0.0", "smallest subnormal", "largest", "inf", "-inf", "NaN"};
    for (size_t i = 0; i < std::size(f32); ++i) {
        // Each float converts to a double exactly, so the expected value involves no rounding.
        accept(std::string("float32 ") + f32_names[i], float32_bytes(f32[i]), real(static_cast<double>(f32[i])));
    }
    // Written as bits because two of the rows are NaNs that differ only in their payload, which
    // same_value tells apart.
    const uint64_t f64[] = {0x3fb999999999999aULL, 0x8000000000000000ULL, 0x0000000000000001ULL,
                            0x7fefffffffffffffULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL,
                            0x7ff8000000000000ULL, 0x7ff8000000000123ULL};
    const char* f64_names[] = {"0.1", "-0.0", "smallest subnormal", "largest", "inf", "-inf", "NaN",
                               "NaN with a payload"};
    for (size_t i = 0; i < std::size(f64); ++i) {
        accept(std::string("float64 ") + f64_names[i], float64_bits(f64[i]), real(double_of_bits(f64[i])));
    }

    // Strings: each header width empty (longer than needed) and at its
    // boundaries, ASCII and wide characters.
    const struct {
        int width;
        size_t length;
    } str_forms[] = {{0, 0}, {0, 31}, {1, 0}, {1, 32}, {1, 255}, {2, 0}, {2, 256}, {2, 65535}, {4, 0}, {4, 65536}};
    for (const auto& f : str_forms) {
        for (const bool wide : {false, true}) {
            // An empty text has no ASCII or wide variant, so it gets one row.
            if (wide && f.length == 0) continue;
            const std::string t = filler(f.length, wide);
            accept((f.width == 0 ? std::string("fixstr") : "str" + std::to_string(8 * f.width)) + " of " + std::to_string(f.length) + (wide ? " UTF-8" : " ASCII"),
                   str_header(t.size(), f.width) + t, text(t));
        }
    }
    accept("fixstr emoji", "\xa4\xf0\x9f\x98\x80", text("\xf0\x9f\x98\x80"));

    // Binary: each width empty and at a boundary.
    const std::string bytes256 = filler(256, false);
    accept("bin8 empty", std::string("\xc4\x00", 2), data(""));
    accept("bin8 of 255", tagged(0xc4, 255, 1) + bytes256.substr(0, 255), data(bytes256.substr(0, 255)));
    // Binary is not text, so a NUL and a byte that is not UTF-8 must come through; the explicit
    // lengths keep the NUL in both literals.
    accept("bin8 with NUL and 0xff", std::string("\xc4\x03\x00\x01\xff", 5), data(std::string("\x00\x01\xff", 3)));
    accept("bin16 empty", tagged(0xc5, 0, 2), data(""));
    accept("bin16 of 256", tagged(0xc5, 256, 2) + bytes256, data(bytes256));
    accept("bin32 empty", tagged(0xc6, 0, 4), data(""));
    accept("bin32 of 65536", tagged(0xc6, 65536, 4) + filler(65536, false), data(filler(65536, false)));

    // Arrays and maps: every header width, empty and at its boundaries.
    accept("fixarray empty", "\x90", nulls(0));
    // A fixarray holds its count in the low four bits, so 15 is its limit; 16 is the first count
    // to need array16, and 65536 the first to need array32.
    accept("fixarray of 15", "\x9f" + null_entries(15), nulls(15));
    accept("array16 empty", tagged(0xdc, 0, 2), nulls(0));
    accept("array16 of 16", tagged(0xdc, 16, 2) + null_entries(16), nulls(16));
    accept("array32 empty", tagged(0xdd, 0, 4), nulls(0));
    accept("array32 of 65536", tagged(0xdd, 65536, 4) + null_entries(65536), nulls(65536));
    accept("fixmap empty", "\x80", numbered(0));
    // The same limits hold for maps, whose count is of pairs: 0x8f announces 15 keys with 15
    // values.
    accept("fixmap of 15", "\x8f" + numbered_entries(15), numbered(15));
    accept("map16 empty", tagged(0xde, 0, 2), numbered(0));
    accept("map16 of 16", tagged(0xde, 16, 2) + numbered_entries(16), numbered(16));
    accept("map32 empty", tagged(0xdf, 0, 4), numbered(0));
    accept("map32 of 65536", tagged(0xdf, 65536, 4) + numbered_entries(65536), numbered(65536));
    // One entry whose key has a longer header than it needs: 81, then da 00 01 6b for "k", then
    // the value 01.
    accept("map key in str16", std::string("\x81\xda\x00\x01k\x01", 6), [] {
        lumo_ref map = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
        lumo_dictionary_set_int64(map.get(), "k", 1);
        return map;
    }());
    // The deepest nesting that is accepted. With one array more, a row below expects a refusal at
    // the innermost array, byte 63.
    accept("arrays nested 63 deep", nested_arrays(63), nested_value(63));

    // What the platform has no type for, and other refusals.
    refuse("timestamp 32", std::string("\xd6\xff\x00\x00\x00\x01", 6), "a timestamp (ext type -1) cannot be held");
    // The type is a signed byte, so ff is -1, and 80 in a row below is -128.
    refuse("timestamp 64", "\xd7\xff" + std::string(8, '\x01'), "a timestamp (ext type -1) cannot be held");
    refuse("timestamp 96", std::string("\xc7\x0c\xff", 3) + std::string(12, '\x01'),
           "a timestamp (ext type -1) cannot be held");
    refuse("ext type 2", std::string("\xd4\x02\x00", 3), "unknown ext type 2");
    refuse("ext type 127 in ext8", std::string("\xc7\x01\x7f\x00", 4), "unknown ext type 127");
    refuse("ext type -128 empty", std::string("\xc7\x00\x80", 3), "unknown ext type -128");
    // Of the 17 zero bytes the first is the type and the other 16 are the content.
    refuse("ext type 0 of 16 bytes", "\xd8" + std::string(17, '\0'), "unknown ext type 0");
    refuse("uint64 ext of 4 bytes", std::string("\xd6\x01\x00\x00\x00\x01", 6),
           "a uint64 ext must hold exactly 8 bytes, not 4");
    refuse("uint64 ext of 16 bytes", "\xd8\x01" + std::string(16, '\0'), "a uint64 ext must hold exactly 8 bytes, not 16");
    refuse("uint64 ext empty", std::string("\xc7\x00\x01", 3), "a uint64 ext must hold exactly 8 bytes, not 0");
    // The offset names the refused value and not its container: byte 0 is the array header, byte 1
    // the integer 1, and the ext starts at byte 2.
    refuse("timestamp inside an array", std::string("\x92\x01\xd6\xff\x00\x00\x00\x01", 8),
           "a timestamp (ext type -1) cannot be held", 2);
    // The map header takes byte 0 and the key "k" bytes 1 and 2, so the value starts at 3.
    refuse("ext type 2 as a map value", std::string("\x81\xa1k\xd4\x02\x00", 6), "unknown ext type 2", 3);
    // c3 opens a two-byte character, but 28 cannot continue one.
    refuse("text not UTF-8", std::string("\xa2\xc3\x28", 3), "a key or string is not UTF-8");
    // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
    // one.
    refuse("text with NUL", std::string("\xa3" "a\0b", 4), "a key or string holds a NUL byte");
    refuse("key not UTF-8", std::string("\x81\xa1\xff\xc0", 4), "a key or string is not UTF-8", 1);
    refuse("integer key", std::string("\x81\x01\xc0", 3), "a map key is not a string", 1);
    refuse("array as a key", std::string("\x81\x90\xc0", 3), "a map key is not a string", 1);
    refuse("arrays nested 64 deep", nested_arrays(64), "nesting deeper than 64", 63);
    // 0xc1 is the one first byte to which msgpack gives no meaning.
    refuse("reserved byte", "\xc1", "malformed");
    // The header announces 16 bytes and three follow.
    refuse("str8 longer than the body", std::string("\xd9\x10" "abc", 5),
           "truncated: the value needs more bytes than there are", kNoOffset);
    return rows;
}

// Gathers the entries of `a`, then walks `b` beside them, comparing key and value at each
// position. Both must therefore give their entries in the same order, not merely hold the same
// ones.
bool same_dictionary(lumo_object_t a, lumo_object_t b) {
    if (lumo_dictionary_get_count(a) != lumo_dictionary_get_count(b)) return false;
    std::vector<std::pair<std::string, lumo_object_t>> left;
    lumo_dictionary_apply(a, [&left](const char* k, lumo_object_t v) {
        left.emplace_back(k, v);
        return true;
    });
    size_t i = 0;
    bool same = true;
    lumo_dictionary_apply(b, [&](const char* k, lumo_object_t v) {
        // The index is checked before left[i] is read, and the keys are compared before the
        // values, which may be whole containers.
        same = i < left.size() && left[i].first == k && same_value(left[i].second, v);
        ++i;
        return same;
    });
    // The index must also have reached the end, or entries of `a` would be left without a partner.
    return same && i == left.size();
}

}  // namespace

const std::vector<wire_form>& wire_forms() {
    // Built on the first call and kept, so the rows with 65536 entries are made once and
    // references to the table stay valid between calls.
    static const std::vector<wire_form> rows = build();
    return rows;
}

// `offset` is where the form's bytes begin in a larger body: a form refused at 2 and placed at 10
// gives "at byte 12".
std::string refusal_text(const wire_form& form, size_t offset) {
    if (form.refused_at == kNoOffset) return form.refusal;
    return form.refusal + " at byte " + std::to_string(offset + form.refused_at);
}

// Types must match before values are looked at, so an int64 1 and a uint64 1 differ. Arrays and
// dictionaries recurse into their members, and a type with no branch here counts as different.
bool same_value(lumo_object_t a, lumo_object_t b) {
    const lumo_type_t type = lumo_get_type(a);
    if (a == nullptr || b == nullptr || type != lumo_get_type(b)) return false;
    if (type == LUMO_TYPE_INT64) return lumo_int64_get_value(a) == lumo_int64_get_value(b);
    if (type == LUMO_TYPE_UINT64) return lumo_uint64_get_value(a) == lumo_uint64_get_value(b);
    if (type == LUMO_TYPE_BOOL) return lumo_bool_get_value(a) == lumo_bool_get_value(b);
    if (type == LUMO_TYPE_NULL) return true;
    if (type == LUMO_TYPE_DOUBLE) {
        const double x = lumo_double_get_value(a);
        const double y = lumo_double_get_value(b);
        // Compares bits and not numbers: with == a NaN would not equal itself, and 0.0 would equal
        // -0.0.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (type == LUMO_TYPE_STRING) return std::strcmp(lumo_string_get_string_ptr(a), lumo_string_get_string_ptr(b)) == 0;
    if (type == LUMO_TYPE_DATA) {
        const size_t n = lumo_data_get_length(a);
        // Empty data is equal without a memcmp, so its byte pointers are not used.
        return n == lumo_data_get_length(b) &&
               (n == 0 || std::memcmp(lumo_data_get_bytes_ptr(a), lumo_data_get_bytes_ptr(b), n) == 0);
    }
    if (type == LUMO_TYPE_ARRAY) {
        const size_t n = lumo_array_get_count(a);
        if (n != lumo_array_get_count(b)) return false;
        for (size_t i = 0; i < n; ++i) {
            if (!same_value(lumo_array_get_value(a, i), lumo_array_get_value(b, i))) return false;
        }
        return true;
    }
    if (type == LUMO_TYPE_DICTIONARY) return same_dictionary(a, b);
    return false;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // The cast comes before the shift: where char is signed, 0xff would be -1 and give a
        // negative index.
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
    }
    return out;
}

// Takes the lowercase digits that to_hex writes. An odd length or another character gives an empty
// string, the same as empty input does.
std::string from_hex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return {};
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        // The first digit is the high half: "c0" gives 12 << 4 | 0, which is 192.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

}  // namespace velk::test
