// SPDX-License-Identifier: Apache-2.0
// UTF-8 checks shared by the decoder, the encoder and descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo::detail {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (1 to 4), or 0 when it is not one: overlong forms, surrogates, code points
// past U+10FFFF and cut-off sequences all count as malformed. `code_point`
// receives the decoded value when given.
size_t utf8_sequence_length(const unsigned char* text, size_t available, uint32_t* code_point);

// The careful check behind is_utf8_text, for a text its first glance did
// not settle.
bool utf8_text_walk(const char* text, size_t length);

namespace utf8_glance {

// The high bits of those bytes of the word at `bytes` that are not plain
// ASCII or may be zero; zero when none is. With no high bit set,
// subtracting one from each byte borrows only out of a zero byte, which
// then shows a high bit.
template <class Word>
Word suspicious_bits(const unsigned char* bytes) {
    constexpr Word low_bits = static_cast<Word>(0x0101010101010101u);
    constexpr Word high_bits = static_cast<Word>(0x8080808080808080u);
    Word word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return (word | (word - low_bits)) & high_bits;
}

// True when every byte of the text is plain ASCII other than NUL, gathered
// with no branch per block; false says only "look closer". Inline with
// is_utf8_text, for the same reason.
inline __attribute__((always_inline)) bool plain_ascii(const unsigned char* bytes, size_t length) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the vector unit is sure to be there,
    // the last block overlapping the one before.
    if (length >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const auto suspicious = [&](size_t at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
            // A byte's high bit, or all of them for a zero byte.
            return _mm_or_si128(v, _mm_cmpeq_epi8(v, zero));
        };
        __m128i seen = suspicious(length - 16);
        for (size_t at = 0; at + 16 <= length; at += 16) seen = _mm_or_si128(seen, suspicious(at));
        return _mm_movemask_epi8(seen) == 0;
    }
#endif
    if (length >= 8) {
        uint64_t seen = suspicious_bits<uint64_t>(bytes + length - 8);
        for (size_t at = 0; at + 8 <= length; at += 8) seen |= suspicious_bits<uint64_t>(bytes + at);
        return seen == 0;
    }
    if (length >= 4) return (suspicious_bits<uint32_t>(bytes) | suspicious_bits<uint32_t>(bytes + length - 4)) == 0;
    for (size_t at = 0; at < length; ++at) {
        if (bytes[at] == 0 || bytes[at] >= 0x80) return false;
    }
    return true;
}

}  // namespace utf8_glance

// True when the whole text is well-formed UTF-8 without a NUL byte. Most
// texts (keys above all) are plain ASCII: a first glance, inline, settles
// those; any other goes the careful way. Always inline: for a short key the
// glance costs little more than a call to it would, and left to itself the
// compiler may put it out of line in the decoder's text step.
inline __attribute__((always_inline)) bool is_utf8_text(const char* text, size_t length) {
    return utf8_glance::plain_ascii(reinterpret_cast<const unsigned char*>(text), length) ||
           utf8_text_walk(text, length);
}

}  // namespace lumo::detail
