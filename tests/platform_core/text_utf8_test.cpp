// SPDX-License-Identifier: Apache-2.0
// The UTF-8 check behind every text the codec sends or accepts: ASCII is
// taken a word at a time, so each verdict is checked with the character in
// question at every position around the word boundaries, and at the end.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "object/text_utf8.h"

namespace {

using namespace std::literals;
using lumo::detail::is_utf8_text;

bool accepted(const std::string& text) { return is_utf8_text(text.data(), text.size()); }

// `piece` written over `length` bytes of ASCII, starting at `at`.
std::string ascii_with(std::string_view piece, size_t at, size_t length) {
    std::string text(at, 'a');
    text.append(piece);
    text.append(length - text.size(), 'a');
    return text;
}

struct sequence_case {
    const char* name;
    std::string_view bytes;
    bool valid;
};

const sequence_case sequences[] = {
    {"DEL, the last ASCII byte", "\x7f"sv, true},
    {"U+0080, the smallest two-byte form", "\xc2\x80"sv, true},
    {"U+07FF", "\xdf\xbf"sv, true},
    {"U+0800, the smallest three-byte form", "\xe0\xa0\x80"sv, true},
    {"U+D7FF, just below the surrogates", "\xed\x9f\xbf"sv, true},
    {"U+E000, just above the surrogates", "\xee\x80\x80"sv, true},
    {"U+FFFF", "\xef\xbf\xbf"sv, true},
    {"U+10000, the smallest four-byte form", "\xf0\x90\x80\x80"sv, true},
    {"U+10FFFF, the largest code point", "\xf4\x8f\xbf\xbf"sv, true},
    {"NUL", "\0"sv, false},
    {"overlong two-byte C0", "\xc0\xaf"sv, false},
    {"overlong two-byte C1", "\xc1\xbf"sv, false},
    {"overlong three-byte", "\xe0\x9f\xbf"sv, false},
    {"overlong four-byte", "\xf0\x8f\xbf\xbf"sv, false},
    {"first surrogate", "\xed\xa0\x80"sv, false},
    {"last surrogate", "\xed\xbf\xbf"sv, false},
    {"past U+10FFFF", "\xf4\x90\x80\x80"sv, false},
    {"lead byte F5", "\xf5\x80\x80\x80"sv, false},
    {"byte FF", "\xff"sv, false},
    {"lone continuation byte", "\x80"sv, false},
    {"lead without continuation", "\xc3("sv, false},
    {"three-byte form cut short by ASCII", "\xe2\x82z"sv, false},
    {"four-byte form cut short by ASCII", "\xf0\x9f\x98z"sv, false},
};

// Long enough for two whole words and a tail on either side of any piece.
constexpr size_t text_length = 24;

TEST(Utf8Text, EveryCharacterIsJudgedTheSameAtEveryPosition) {
    for (const sequence_case& c : sequences) {
        for (size_t at = 0; at + c.bytes.size() <= text_length; ++at) {
            EXPECT_EQ(accepted(ascii_with(c.bytes, at, text_length)), c.valid) << c.name << " at " << at;
        }
    }
}

TEST(Utf8Text, NulIsRefusedAtEveryPositionOfEveryLength) {
    for (size_t length = 1; length <= 17; ++length) {
        for (size_t at = 0; at < length; ++at) {
            EXPECT_FALSE(accepted(ascii_with("\0"sv, at, length))) << "length " << length << ", NUL at " << at;
        }
    }
}

TEST(Utf8Text, AsciiOfEveryLengthIsAccepted) {
    for (size_t length = 0; length <= 17; ++length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(1 + (i * 37) % 127));
        EXPECT_TRUE(accepted(text)) << "length " << length;
    }
}

// Texts of 16 bytes and more are first taken sixteen at a time (the last
// block overlapping the one before it where the length is not a multiple):
// a piece at any position of any length up to three blocks is judged as
// it would be alone in ASCII, and only the given length is read.
TEST(Utf8Text, LongTextsAreJudgedTheSameAtEveryPosition) {
    for (size_t length = 16; length <= 49; ++length) {
        for (const sequence_case& c : sequences) {
            for (size_t at = 0; at + c.bytes.size() <= length; ++at) {
                std::string text = ascii_with(c.bytes, at, length);
                // A byte past the length that would be refused plays no part.
                text.push_back('\xff');
                EXPECT_EQ(is_utf8_text(text.data(), length), c.valid) << c.name << " at " << at << " of " << length;
            }
        }
    }
}

TEST(Utf8Text, ASequenceCutOffByTheEndIsRefused) {
    for (const sequence_case& c : sequences) {
        if (!c.valid || c.bytes.size() < 2) continue;
        for (size_t kept = 1; kept < c.bytes.size(); ++kept) {
            for (size_t before = 0; before <= 17; ++before) {
                const std::string text = std::string(before, 'a') + std::string(c.bytes.substr(0, kept));
                EXPECT_FALSE(accepted(text)) << c.name << ": " << kept << " bytes after " << before;
            }
        }
    }
}

TEST(Utf8Text, OnlyTheGivenLengthIsJudged) {
    // What follows the length, even a NUL or a byte that is never UTF-8,
    // plays no part; a sequence the length cuts through is refused.
    const std::string followed = "abcdefghijklmnop\xff"s + "\0"s;
    for (size_t length = 0; length <= 16; ++length) {
        EXPECT_TRUE(is_utf8_text(followed.data(), length)) << length;
    }
    EXPECT_FALSE(is_utf8_text(followed.data(), followed.size()));
    const std::string cut = "abcdefg\xc3\xa9"s;
    EXPECT_FALSE(is_utf8_text(cut.data(), 8));
    EXPECT_TRUE(is_utf8_text(cut.data(), cut.size()));
}

TEST(Utf8Text, MixedTextIsAccepted) {
    EXPECT_TRUE(accepted("h\xc3\xa9llo w\xc3\xb6rld \xe2\x80\x94 \xe2\x9c\x93 \xf0\x9f\x98\x80 and a long ASCII tail"));
    EXPECT_TRUE(accepted("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xe2\x9c\x93\xe2\x9c\x93\xc3\xa9\xc3\xa9\xc3\xa9"));
    EXPECT_FALSE(accepted("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xe2\x9c\x93\xe2\x9c\x93\xc3\xa9\xc3\xa9\xc3"));
}

}  // namespace
