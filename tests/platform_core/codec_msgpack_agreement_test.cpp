// SPDX-License-Identifier: Apache-2.0
// The decoder reads msgpack itself: on a table of bodies (every form of
// every type at its boundaries, minimal or not; nesting at the depth limit;
// malformed bodies) its verdict and value must agree with msgpack-c's own
// unpacker, except where the platform's rules refuse what msgpack allows
// (a key that is not a text, a text that is not UTF-8 or holds a NUL, an
// ext the platform has no type for, nesting past the limit): there the
// refusal must name its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "codec_test_support.h"
#include "msgpack_oracle.h"

namespace {

using velk::test::decoder_disagreement;
using velk::test::difference;
using velk::test::msgpack_reads;
using velk::test::unholdable;

// `marker` followed by the low `bytes` bytes of `value`, big-endian.
std::string form(uint8_t marker, uint64_t value, int bytes) {
    // The marker comes first, then the bytes from the highest to the lowest: form(0xcd, 256, 2)
    // gives cd 01 00. With `bytes` 0 only the marker is left, and bits of `value` above the
    // requested width are dropped. For the fixed-size ext forms the callers pass the ext type as
    // `value`, since it is the byte after the marker.
    std::string out(1, static_cast<char>(marker));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// The length goes into the low five bits of the marker, so the text may have at most 31 bytes.
// With 32, 0xa0 | 32 is still 0xa0, which announces an empty text followed by stray bytes.
std::string fixstr(const std::string& text) { return form(static_cast<uint8_t>(0xa0 | text.size()), 0, 0) + text; }
// This helper and the next two do not choose the shortest form; the caller picks the width, which
// lets a short text be given an oversized header. Here a length above 255 would lose its high
// bits.
std::string str8(const std::string& text) { return form(0xd9, text.size(), 1) + text; }
std::string str16(const std::string& text) { return form(0xda, text.size(), 2) + text; }
std::string str32(const std::string& text) { return form(0xdb, text.size(), 4) + text; }

// Copies the bit pattern instead of converting the number, so the sign of -0 and the bits of a NaN
// reach the body unchanged.
std::string float32(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return form(0xca, bits, 4);
}
std::string float64(double d) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return form(0xcb, bits, 8);
}

// `count` small integers 0, 1, ... one after another.
std::string integers(size_t count) {
    // The remainder keeps every item in the one-byte range 0 to 127, so `count` items take exactly
    // `count` bytes. The caller writes the array header.
    std::string out;
    for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(i % 128));
    return out;
}
// `count` entries "k<i>": i.
std::string entries(size_t count) {
    // Entry 0 is a2 6b 30 00: a two-byte text "k0", then the integer 0. The keys are all
    // different, so the count in the caller's header is also the number of entries read.
    std::string out;
    for (size_t i = 0; i < count; ++i) out += fixstr("k" + std::to_string(i)) + std::string(1, static_cast<char>(i % 128));
    return out;
}

// Each 0x91 is an array of one value, with a nil innermost: two levels give 91 91 c0. Array number
// n therefore starts at byte n - 1.
std::string nested_arrays(int levels) { return std::string(static_cast<size_t>(levels), '\x91') + "\xc0"; }
std::string nested_maps(int levels) {
    // Each level is three bytes, a one-entry map header and the key "k", and the final nil is the
    // innermost value.
    std::string out;
    for (int i = 0; i < levels; ++i) out += "\x81\xa1k";
    return out + "\xc0";
}

// There is no verdict for a body that msgpack-c refuses and the platform reads: no such body is
// acceptable.
enum class verdict {
    agree,          // both read it, to the same value
    ours_refuses,   // msgpack reads it; the platform's rules refuse it
    both_refuse,    // not one well-formed value
};

// `bytes` is a std::string because bodies contain zero bytes. `reason` is searched for inside the
// refusal text and not compared whole, so a row may pin the offset or leave it out. It stays empty
// for rows that agree.
struct body_case {
    const char* name;
    std::string bytes;
    verdict expected;
    const char* reason = "";  // part of our refusal's text
};

// Builds the whole table anew on each call. Two tests walk it, and the truncation test uses only
// the rows marked `agree`, so a new readable row is cut at each of its bytes as well, if it is
// small enough.
std::vector<body_case> cases() {
    std::vector<body_case> c;
    const auto agree = [&](const char* name, std::string bytes) { c.push_back({name, std::move(bytes), verdict::agree}); };
    // Integers, each form at its edges, and wider forms than needed.
    agree("positive fixint 0", form(0x00, 0, 0));
    // A fixint is its own marker, so no bytes follow it.
    agree("positive fixint 127", form(0x7f, 0, 0));
    agree("negative fixint -1", form(0xff, 0, 0));
    agree("negative fixint -32", form(0xe0, 0, 0));
    // Zero would fit in one byte. Rows like this one prove that the decoder accepts wider forms
    // than the encoder would pick.
    agree("uint8 0", form(0xcc, 0, 1));
    agree("uint8 128", form(0xcc, 128, 1));
    agree("uint8 255", form(0xcc, 255, 1));
    agree("uint16 256", form(0xcd, 256, 2));
    agree("uint16 65535", form(0xcd, 65535, 2));
    agree("uint32 65536", form(0xce, 65536, 4));
    agree("uint32 2^32-1", form(0xce, 0xFFFFFFFFu, 4));
    agree("uint64 0", form(0xcf, 0, 8));
    agree("uint64 2^32", form(0xcf, uint64_t{1} << 32, 8));
    agree("uint64 INT64_MAX", form(0xcf, INT64_MAX, 8));
    // The first value past the int64 range, so it must be kept as unsigned.
    agree("uint64 INT64_MAX+1", form(0xcf, uint64_t{INT64_MAX} + 1, 8));
    agree("uint64 UINT64_MAX", form(0xcf, UINT64_MAX, 8));
    agree("int8 127", form(0xd0, 127, 1));
    // The cast yields the two's complement byte 0xDF. In the same way -129 becomes FF 7F in the
    // int16 row below.
    agree("int8 -33", form(0xd0, static_cast<uint8_t>(-33), 1));
    agree("int8 -128", form(0xd0, 0x80, 1));
    agree("int16 -129", form(0xd1, static_cast<uint16_t>(-129), 2));
    agree("int16 -32768", form(0xd1, 0x8000, 2));
    agree("int32 -32769", form(0xd2, static_cast<uint32_t>(-32769), 4));
    agree("int32 INT32_MIN", form(0xd2, 0x80000000u, 4));
    agree("int64 INT64_MIN", form(0xd3, uint64_t{1} << 63, 8));
    agree("int64 INT64_MAX", form(0xd3, INT64_MAX, 8));
    // All 64 bits set: under the signed marker this is -1, while the same eight bytes under 0xcf
    // above are UINT64_MAX.
    agree("int64 -1", form(0xd3, UINT64_MAX, 8));
    // Floats, nil, the bools.
    agree("float32 1.5", float32(1.5f));
    agree("float32 -0", float32(-0.0f));
    agree("float64 0.1", float64(0.1));
    agree("float64 -0", float64(-0.0));
    agree("float64 infinity", float64(INFINITY));
    // A NaN is unequal to itself, so this row holds only while `difference` treats two NaNs as the
    // same value.
    agree("float64 NaN", float64(NAN));
    agree("nil", "\xc0");
    agree("true", "\xc3");
    agree("false", "\xc2");
    // Texts and data, each form at its edges.
    agree("fixstr empty", fixstr(""));
    agree("fixstr 31 bytes", fixstr(std::string(31, 'a')));
    // Holds two-byte and four-byte characters, so the UTF-8 check has to accept more than ASCII.
    agree("fixstr UTF-8", fixstr("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"));
    agree("str8 empty", str8(""));
    agree("str8 32 bytes", str8(std::string(32, 'b')));
    agree("str8 255 bytes", str8(std::string(255, 'c')));
    agree("str16 256 bytes", str16(std::string(256, 'd')));
    agree("str16 65535 bytes", str16(std::string(65535, 'e')));
    agree("str32 5 bytes", str32("short"));
    agree("str32 65536 bytes", str32(std::string(65536, 'f')));
    agree("bin8 empty", form(0xc4, 0, 1));
    // 0xff never occurs in UTF-8, and the next row is all zero bytes: the rules for texts must not
    // be applied to data.
    agree("bin8 255 bytes", form(0xc4, 255, 1) + std::string(255, '\xff'));
    agree("bin16 256 bytes", form(0xc5, 256, 2) + std::string(256, '\0'));
    agree("bin32 3 bytes", form(0xc6, 3, 4) + std::string("\x00\x01\x02", 3));
    // Containers, each form at its edges.
    agree("fixarray empty", "\x90");
    agree("fixarray 15", form(0x9f, 0, 0) + integers(15));
    agree("array16 empty", form(0xdc, 0, 2));
    agree("array16 16", form(0xdc, 16, 2) + integers(16));
    agree("array32 3", form(0xdd, 3, 4) + integers(3));
    agree("fixmap empty", "\x80");
    agree("fixmap 15", form(0x8f, 0, 0) + entries(15));
    agree("map16 empty", form(0xde, 0, 2));
    agree("map16 16", form(0xde, 16, 2) + entries(16));
    agree("map16 40 (past the linear search)", form(0xde, 40, 2) + entries(40));
    agree("map32 2", form(0xdf, 2, 4) + entries(2));
    // 0x87 announces seven entries, a to g, whose values are an array, an empty map, a float,
    // data, a bool, an integer and a text. Adding an entry means raising the marker too.
    agree("map with every kind", "\x87" + fixstr("a") + "\x91\xc0" + fixstr("b") + "\x80" + fixstr("c") + float64(2.5) +
                                     fixstr("d") + form(0xc4, 1, 1) + "z" + fixstr("e") + "\xc3" + fixstr("f") +
                                     form(0xd3, 5, 8) + fixstr("g") + str8("text"));
    // The uint64 ext in every form that can hold 8 bytes.
    agree("fixext8 uint64", form(0xd7, 1, 1) + std::string("\x80\0\0\0\0\0\0\x01", 8));
    // In the sized ext forms the length comes before the type, so `form` writes marker and length
    // and the type byte 0x01 is appended by hand. The payload is big-endian and reads as 42. Its
    // explicit length keeps the zero bytes, which would otherwise end the literal.
    agree("ext8 uint64", form(0xc7, 8, 1) + "\x01" + std::string("\0\0\0\0\0\0\0\x2a", 8));
    agree("ext16 uint64", form(0xc8, 8, 2) + "\x01" + std::string(8, '\xff'));
    agree("ext32 uint64", form(0xc9, 8, 4) + "\x01" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // Nesting at the limit.
    agree("arrays nested to the limit", nested_arrays(core_test::test_depth));
    agree("maps nested to the limit", nested_maps(core_test::test_depth));
    // Three entries are written, a=1, b=2, a=3, and two are expected: a=3, then b=2.
    agree("a key twice: its first place, its last value",
          "\x83" + fixstr("a") + "\x01" + fixstr("b") + "\x02" + fixstr("a") + "\x03");
    // After 40 nested arrays the entry "y" still belongs to the outer map, so the decoder must
    // find its way back to that map and its remaining count.
    agree("deep nesting inside a wide map", "\x82" + fixstr("x") + nested_arrays(40) + fixstr("y") + "\x01");

    // What msgpack reads but the platform does not hold.
    const auto ours_refuses = [&](const char* name, std::string bytes, const char* reason) {
        c.push_back({name, std::move(bytes), verdict::ours_refuses, reason});
    };
    // One level too many: with 65 arrays of one byte each, the 65th starts at byte 64, the offset
    // the refusal must name.
    ours_refuses("arrays nested past the limit", nested_arrays(core_test::test_depth + 1), "nesting deeper than 64 at byte 64");
    ours_refuses("maps nested past the limit", nested_maps(core_test::test_depth + 1), "nesting deeper than 64");
    // The key follows the one-byte map header, so the offset is that of the key and not of the
    // map.
    ours_refuses("integer key", "\x81\x01\xc0", "map key is not a string at byte 1");
    ours_refuses("nil key", "\x81\xc0\xc0", "map key is not a string at byte 1");
    ours_refuses("bool key", "\x81\xc3\x01", "map key is not a string");
    ours_refuses("data key", "\x81\xc4\x01k\xc0", "map key is not a string");
    ours_refuses("array key", "\x81\x90\xc0", "map key is not a string");
    ours_refuses("map key", "\x81\x80\xc0", "map key is not a string");
    ours_refuses("uint64 ext key", "\x81" + form(0xd7, 1, 1) + std::string(8, '\0') + "\xc0", "map key is not a string");
    // The outer header, the two bytes of "k" and the inner header take bytes 0 to 3, so the
    // refused key is at byte 4. Offsets count from the start of the body, not of the inner map.
    ours_refuses("float key in a nested map", "\x81\xa1k\x81" + float32(0.0f) + "\xc0", "map key is not a string at byte 4");
    // The length 3 is given because a plain literal would end at the NUL and leave only "a".
    ours_refuses("NUL in a text", fixstr(std::string("a\0b", 3)), "NUL");
    ours_refuses("NUL in a key", "\x81" + fixstr(std::string("k\0", 2)) + "\xc0", "NUL");
    // 0xC3 must be followed by a continuation byte, and 0x28 is an ordinary character.
    ours_refuses("invalid UTF-8", fixstr("\xc3\x28"), "not UTF-8");
    // These three bytes spell U+D800. The pattern is that of a three-byte character, but UTF-8
    // excludes surrogates, so checking lead and continuation bytes alone would let it pass.
    ours_refuses("surrogate in a str16", str16("\xed\xa0\x80"), "not UTF-8");
    // The type byte 0xff is -1 when read as signed, and the refusal has to print it that way.
    ours_refuses("timestamp ext", form(0xd6, 0xff, 1) + std::string(4, '\0'), "a timestamp (ext type -1) cannot be held at byte 0");
    ours_refuses("unknown ext type", form(0xd4, 2, 1) + std::string(1, '\0'), "unknown ext type 2");
    // Here the type is the known one and only the payload size is wrong, so the refusal must speak
    // of the length and not of an unknown type.
    ours_refuses("uint64 ext of 4 bytes", form(0xd6, 1, 1) + std::string(4, '\0'), "exactly 8 bytes, not 4 at byte 0");
    ours_refuses("uint64 ext of 16 bytes", form(0xd8, 1, 1) + std::string(16, '\0'), "exactly 8 bytes, not 16");
    ours_refuses("empty ext8", std::string("\xc7\x00\x01", 3), "exactly 8 bytes, not 0");

    // Not one well-formed value.
    const auto both_refuse = [&](const char* name, std::string bytes, const char* reason) {
        c.push_back({name, std::move(bytes), verdict::both_refuse, reason});
    };
    // With no bytes at all there is no marker to call malformed, so the empty body counts as
    // truncated.
    both_refuse("empty body", "", "truncated");
    both_refuse("reserved byte", "\xc1", "malformed at byte 0");
    both_refuse("reserved byte in a map", "\x81\xa1k\xc1", "malformed at byte 3");
    both_refuse("trailing byte", "\x80\xc0", "trailing bytes");
    both_refuse("two values", "\x01\x02", "trailing bytes");
    both_refuse("uint16 cut short", form(0xcd, 0, 1), "truncated");
    // The full form has nine bytes, marker included, so this one lacks just the last.
    both_refuse("float64 cut short", float64(1.0).substr(0, 8), "truncated");
    both_refuse("str8 shorter than its length", "\xd9\x05" "abc", "truncated");
    // The header promises 4294967295 bytes and two follow. The ext, map and array rows below make
    // the same claim, and all of them must end as an ordinary refusal whatever the announced size.
    both_refuse("str32 claiming 2^32-1 bytes", form(0xdb, 0xFFFFFFFFu, 4) + "ab", "truncated");
    both_refuse("bin16 cut short", form(0xc5, 10, 2) + "abc", "truncated");
    both_refuse("ext32 claiming 2^32-1 bytes", form(0xc9, 0xFFFFFFFFu, 4) + "\x01", "truncated");
    both_refuse("fixext8 cut short", form(0xd7, 1, 1) + std::string(2, '\0'), "truncated");
    both_refuse("map claiming 2^32-1 entries", form(0xdf, 0xFFFFFFFFu, 4), "truncated");
    both_refuse("array claiming 2^32-1 values", form(0xdd, 0xFFFFFFFFu, 4), "truncated");
    both_refuse("map with a key and no value", "\x81\xa1k", "truncated");
    both_refuse("array one value short", "\x93\x01\x02", "truncated");
    // The literals are split because a hex escape takes in every hex digit after it: "\xa1a" would
    // be read as one oversized escape, not as 0xa1 and the letter a. Before a "k" no split is
    // needed.
    both_refuse("nested map cut short", "\x82\xa1" "a\x81\xa1" "b", "truncated");
    return c;
}

// Runs each row through msgpack-c first and then through the platform's decoder. A row that
// msgpack-c contradicts is a mistake in the table and is reported as such. A failed ASSERT ends
// the whole test, so later rows do not run, while a failed EXPECT lets them go on.
TEST(WireDecodeAgreement, EveryBodyGetsMsgpacksVerdictAndValueOrThePlatformsNamedRefusal) {
    for (const body_case& c : cases()) {
        SCOPED_TRACE(c.name);
        msgpack::object_handle theirs;
        const bool they_read = msgpack_reads(c.bytes.data(), c.bytes.size(), theirs);
        std::string why;
        lumo_ref ours = lumo_ref::adopt(lumo::wire::decode(c.bytes.data(), c.bytes.size(), core_test::test_depth, &why));
        switch (c.expected) {
            case verdict::agree:
                ASSERT_TRUE(they_read) << "the table is wrong: msgpack-c refuses it";
                ASSERT_NE(ours, nullptr) << why;
                EXPECT_EQ(difference(theirs.get(), ours.get()), "");
                // An empty text means the platform can hold everything in the value. A reason
                // given here would excuse the decoder for refusing a body it has to read.
                EXPECT_EQ(unholdable(theirs.get(), core_test::test_depth), "");
                break;
            case verdict::ours_refuses:
                ASSERT_TRUE(they_read) << "the table is wrong: msgpack-c refuses it";
                // The fuzzer's judge must see what the platform lacks, or
                // it would call this refusal a fault.
                EXPECT_NE(unholdable(theirs.get(), core_test::test_depth), "");
                EXPECT_EQ(ours, nullptr);
                EXPECT_NE(why.find(c.reason), std::string::npos) << why;
                break;
            case verdict::both_refuse:
                EXPECT_FALSE(they_read) << "the table is wrong: msgpack-c reads it";
                EXPECT_EQ(ours, nullptr);
                EXPECT_NE(why.find(c.reason), std::string::npos) << why;
                break;
        }
        // The fuzzer's whole verdict agrees with the table's.
        EXPECT_EQ(decoder_disagreement(c.bytes.data(), c.bytes.size(), core_test::test_depth), "");
    }
}

// The judge itself tells a value read wrong: otherwise the fuzzer would pass
// a decoder that reads one.
TEST(WireDecodeAgreement, TheJudgeTellsAValueReadWrong) {
    // Pairs a well-formed body with the object a faulty decoder might make of it. `ours` is a
    // plain function pointer, so the lambdas in the table must not capture anything.
    struct wrong_read {
        const char* name;
        std::string bytes;
        lumo_ref (*ours)();
    };
    const wrong_read reads[] = {
        {"another integer", "\x05", [] { return lumo_ref::adopt(lumo_int64_create(6)); }},
        {"a large integer as int64", form(0xcf, UINT64_MAX, 8), [] { return lumo_ref::adopt(lumo_int64_create(-1)); }},
        {"a text one byte short", fixstr("abc"), [] { return lumo_ref::adopt(lumo_string_create("ab")); }},
        {"data as text", form(0xc4, 1, 1) + "z", [] { return lumo_ref::adopt(lumo_string_create("z")); }},
        {"keys out of order", "\x82" + fixstr("a") + "\x01" + fixstr("b") + "\x02",
         [] {
             // Both entries are right and only their order is swapped, so the judge has to compare
             // the order of keys as well as their values.
             lumo_ref d = core_test::dictionary();
             lumo_dictionary_set_int64(d.get(), "b", 2);
             lumo_dictionary_set_int64(d.get(), "a", 1);
             return d;
         }},
        {"a key twice kept with its first value", "\x82" + fixstr("a") + "\x01" + fixstr("a") + "\x02",
         [] {
             // The body sets a to 1 and then to 2. The right reading keeps 2, so this object
             // stands for keeping the first.
             lumo_ref d = core_test::dictionary();
             lumo_dictionary_set_int64(d.get(), "a", 1);
             return d;
         }},
        {"an array one short", "\x92\x01\x02",
         [] {
             lumo_ref a = lumo_ref::adopt(lumo_array_create(nullptr, 0));
             lumo_array_append_value(a.get(), lumo_ref::adopt(lumo_int64_create(1)).get());
             return a;
         }},
    };
    for (const wrong_read& r : reads) {
        SCOPED_TRACE(r.name);
        msgpack::object_handle theirs;
        // The body must be readable, or there would be no value for the judge to compare with.
        ASSERT_TRUE(msgpack_reads(r.bytes.data(), r.bytes.size(), theirs));
        EXPECT_NE(difference(theirs.get(), r.ours().get()), "");
    }
}

// Every cut of every body that both read is refused as truncated, and
// nothing is read past the cut (the sanitizer build checks the bytes).
TEST(WireDecodeAgreement, EveryCutOfAReadableBodyIsRefusedAsTruncated) {
    for (const body_case& c : cases()) {
        // A body of n bytes is decoded n times, so the rows with texts of 64 KiB are left out; the
        // others stay well below the bound.
        if (c.expected != verdict::agree || c.bytes.size() > 4096) continue;
        // Starts at 0, the empty body, and stops one byte short of the whole, which would be
        // readable.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            // A copy of exactly `cut` bytes, so that a read past it is one
            // past the allocation.
            const std::vector<char> prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            std::string why;
            lumo_object_t decoded = lumo::wire::decode(prefix.data(), prefix.size(), core_test::test_depth, &why);
            EXPECT_EQ(decoded, nullptr) << c.name << " cut at " << cut;
            // On the expected path `decoded` is null here. The release matters when the check
            // above has failed, so that a wrongly accepted value does not also leak.
            lumo_release(decoded);
            // Truncation has to win over other reasons. The UTF-8 row cut inside its last
            // character must be called truncated and not badly encoded, so the decoder has to
            // compare the length with the bytes left before it looks at the text.
            EXPECT_NE(why.find("truncated"), std::string::npos) << c.name << " cut at " << cut << ": " << why;
        }
    }
}

}  // namespace
