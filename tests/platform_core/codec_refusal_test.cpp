// SPDX-License-Identifier: Apache-2.0
// The wire decoder against malformed and hostile bodies: each is refused
// with a reason, nothing is read past the buffer (the sanitizer builds
// check that), and nothing escapes as an exception. (An integer above
// INT64_MAX in cf is no refusal: it reads as a uint64, codec_forms_test.)
#include <string>

#include "codec_test_support.h"

namespace {


// One row of the table below. The body is a std::string because several bodies hold NUL bytes,
// which a plain C string could not carry. The reason is only a piece of the expected message, so
// it must be specific enough to tell one refusal from another.
struct refusal {
    const char* name;
    std::string bytes;
    const char* reason;
};

// The length is passed by hand because a string built from the pointer alone would stop at the
// first NUL: "\xa1\x00" would shrink to one byte. It counts the bytes written in the literal,
// without the terminator the compiler adds.
std::string bytes(const char* text, size_t length) { return std::string(text, length); }

// Each \x91 opens an array of one value, and the closing \xc0 is the null inside the innermost
// one. With 2 levels the body is 91 91 c0, so the number of levels equals the number of
// containers. A missing last byte would make the body truncated instead of merely deep.
std::string nested_arrays(int levels) {
    std::string out(static_cast<size_t>(levels), '\x91');
    out.push_back('\xc0');
    return out;
}

// Some literals are split after an escape because a hex escape takes in every hex digit that
// follows: "\xb1" joined to "abc" would be read as one oversized escape. The long-run rows put the
// bad byte last, after sixteen letters: 1 header byte + 16 + 1 = 18.
const refusal refusals[] = {
    {"empty body", "", "truncated"},
    {"trailing byte", bytes("\x80\xc0", 2), "trailing bytes"},
    {"two values", bytes("\x01\x02", 2), "trailing bytes"},
    {"reserved byte", bytes("\xc1", 1), "malformed"},
    {"reserved byte in a map", bytes("\x81\xa1k\xc1", 4), "malformed"},
    {"depth over the limit", nested_arrays(core_test::test_depth + 1), "nesting deeper than 64"},
    {"integer key", bytes("\x81\x01\xc0", 3), "map key is not a string"},
    {"nil key", bytes("\x81\xc0\xc0", 3), "map key is not a string"},
    {"binary key", bytes("\x81\xc4\x01k\xc0", 5), "map key is not a string"},
    {"array key", bytes("\x81\x90\xc0", 3), "map key is not a string"},
    {"map key", bytes("\x81\x80\xc0", 3), "map key is not a string"},
    {"NUL in a key", bytes("\x81\xa3k\x00y\xc0", 6), "NUL"},
    {"NUL in a string", bytes("\x81\xa1k\xa2x\x00", 6), "NUL"},
    {"NUL string at the top", bytes("\xa1\x00", 2), "NUL"},
    {"NUL after a long ASCII run", bytes("\xb1" "abcdefghijklmnop" "\x00", 18), "NUL"},
    {"NUL before a non-ASCII byte", bytes("\xaa" "abcdefgh" "\x00\xff", 11), "NUL"},
    {"invalid UTF-8 after a long ASCII run", bytes("\xb1" "abcdefghijklmnop" "\xc0", 18), "not UTF-8"},
    {"invalid UTF-8 string", bytes("\xa2\xc3\x28", 3), "not UTF-8"},
    {"overlong UTF-8 key", bytes("\x81\xa2\xc0\xaf\xc0", 5), "not UTF-8"},
    {"surrogate in a string", bytes("\xa3\xed\xa0\x80", 4), "not UTF-8"},
    {"unknown ext type", bytes("\xd7\x02\x00\x00\x00\x00\x00\x00\x00\x01", 10), "unknown ext type 2 at byte 0"},
    {"timestamp ext", bytes("\xd6\xff\x00\x00\x00\x01", 6), "a timestamp (ext type -1) cannot be held at byte 0"},
    {"uint64 ext of 4 bytes", bytes("\xd6\x01\x00\x00\x00\x01", 6), "exactly 8 bytes, not 4 at byte 0"},
    {"uint64 ext of 16 bytes", bytes("\xd8\x01", 2) + std::string(16, '\0'), "exactly 8 bytes, not 16 at byte 0"},
    {"empty ext8", bytes("\xc7\x00\x01", 3), "exactly 8 bytes, not 0 at byte 0"},
    {"ext32 claiming 0xFFFFFFFF bytes", bytes("\xc9\xff\xff\xff\xff\x01", 6), "truncated"},
    {"map claiming 2^32-1 entries", bytes("\xdf\xff\xff\xff\xff", 5), "truncated"},
    {"array claiming 2^32-1 values", bytes("\xdd\xff\xff\xff\xff", 5), "truncated"},
    {"str32 claiming 2^32-1 bytes", bytes("\xdb\xff\xff\xff\xff" "ab", 7), "truncated"},
    {"bin32 claiming 2^32-1 bytes", bytes("\xc6\xff\xff\xff\xff" "ab", 7), "truncated"},
    {"map with a key and no value", bytes("\x81\xa1k", 3), "truncated"},
};

TEST(WireDecodeRefusals, EachMalformedBodyIsRefusedWithItsReason) {
    for (const refusal& r : refusals) {
        std::string why;
        lumo_object_t object = lumo::wire::decode(r.bytes.data(), r.bytes.size(), core_test::test_depth, &why);
        EXPECT_EQ(object, nullptr) << r.name;
        // A passing run hands null to this call. It matters when the check above fails, as an
        // object returned by mistake is then still released.
        lumo_release(object);
        EXPECT_NE(why.find(r.reason), std::string::npos) << r.name << ": " << why;
        // Without a place for the reason the answer is the same.
        EXPECT_EQ(lumo::wire::decode(r.bytes.data(), r.bytes.size(), core_test::test_depth, nullptr), nullptr)
            << r.name;
    }
}

// Pairs with the table row one level deeper: 64 nested arrays decode, 65 do not, which pins the
// limit to the exact level.
TEST(WireDecodeRefusals, DepthExactlyAtTheLimitIsAccepted) {
    const std::string at_limit = nested_arrays(core_test::test_depth);
    EXPECT_NE(core_test::decoded(at_limit), nullptr);
}

TEST(WireDecodeRefusals, EveryTruncationOfAValidBodyIsRefused) {
    const std::string whole = core_test::encoded(core_test::every_kind().get());
    // Without this check a body that never decodes would let every prefix below pass for the wrong
    // reason.
    ASSERT_NE(core_test::decoded(whole), nullptr);
    for (size_t length = 0; length < whole.size(); ++length) {
        // A copy of exactly `length` bytes, so that a read past the end is a
        // sanitizer error rather than a silent look at the rest.
        const std::string prefix = whole.substr(0, length);
        std::string why;
        lumo_object_t object = lumo::wire::decode(prefix.data(), prefix.size(), core_test::test_depth, &why);
        EXPECT_EQ(object, nullptr) << "prefix of " << length << " bytes";
        lumo_release(object);
        // The outer dictionary states its entry count up front, so no shorter prefix can be a
        // complete value. The reason must be truncation even where the cut falls inside a
        // multi-byte character of the "unicode" text, not a UTF-8 complaint.
        EXPECT_NE(why.find("truncated"), std::string::npos) << length << ": " << why;
    }
}

TEST(WireDecodeRefusals, AnyTrailingByteIsRefused) {
    const std::string whole = core_test::encoded(core_test::every_kind().get());
    // \xc0 and \x80 are whole values by themselves (null and an empty dictionary), yet a body may
    // hold only one value. Appending a char keeps the \x00 case as a real extra byte.
    for (const char extra : {'\x00', '\xc0', '\x80', '\xff'}) {
        const std::string longer = whole + extra;
        std::string why;
        EXPECT_EQ(lumo::wire::decode(longer.data(), longer.size(), core_test::test_depth, &why), nullptr);
        EXPECT_NE(why.find("trailing bytes"), std::string::npos) << why;
    }
}

TEST(WireDecodeRefusals, NullBufferIsRefused) {
    std::string why;
    EXPECT_EQ(lumo::wire::decode(nullptr, 0, core_test::test_depth, &why), nullptr);
    // Only the presence of a reason is required here, not its wording.
    EXPECT_FALSE(why.empty());
}

}  // namespace
