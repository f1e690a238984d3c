// SPDX-License-Identifier: Apache-2.0
#include "object/text_utf8.h"

#include <cstring>

namespace lumo::detail {

size_t utf8_sequence_length(const unsigned char* text, size_t available, uint32_t* code_point) {
    if (available == 0) return 0;
    const unsigned char lead = text[0];
    size_t length = 0;
    uint32_t value = 0;
    uint32_t smallest = 0;
    if (lead < 0x80) {
        if (code_point != nullptr) *code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, smallest = 0x10000;
    } else {
        return 0;
    }
    if (available < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0u) != 0x80u) return 0;
        value = (value << 6) | (text[i] & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    if (code_point != nullptr) *code_point = value;
    return length;
}

namespace {

using utf8_glance::suspicious_bits;

// True when no byte of the word at `bytes` has its high bit set or is zero.
template <class Word>
bool plain_ascii(const unsigned char* bytes) {
    return suspicious_bits<Word>(bytes) == 0;
}

}  // namespace

bool utf8_text_walk(const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    while (at < length) {
        // Plain ASCII is the common case: take it eight bytes at a time.
        // With fewer than eight left, one check of the text's last eight
        // bytes (some of them already judged), or of the two overlapping
        // halves of a text of four to seven bytes, settles the rest when
        // they are plain.
        const size_t left = length - at;
        if (left >= 8) {
            if (plain_ascii<uint64_t>(bytes + at)) {
                at += 8;
                continue;
            }
        } else if (length >= 8) {
            if (plain_ascii<uint64_t>(bytes + length - 8)) return true;
        } else if (length >= 4) {
            if (plain_ascii<uint32_t>(bytes) && plain_ascii<uint32_t>(bytes + length - 4)) return true;
        }
        // Something else within the next eight bytes: walk them one
        // character at a time.
        const size_t stop = left > 8 ? at + 8 : length;
        while (at < stop) {
            if (bytes[at] != 0 && bytes[at] < 0x80) {
                ++at;
                continue;
            }
            if (bytes[at] == 0) return false;
            const size_t step = utf8_sequence_length(bytes + at, length - at, nullptr);
            if (step == 0) return false;
            at += step;
        }
    }
    return true;
}

}  // namespace lumo::detail
