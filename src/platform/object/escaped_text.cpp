// SPDX-License-Identifier: Apache-2.0
#include "object/escaped_text.h"

#include <cstdint>

#include "object/text_utf8.h"

namespace lumo::detail {

namespace {

// Scans the text once, appending to the caller's string. Runs of printable ASCII are copied in
// bulk; any other byte ends the run and is escaped, or starts a UTF-8 sequence that is copied
// whole or escaped as one code point.
constexpr char kHexDigits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

void append_code_point_escape(std::string& out, uint32_t code_point) {
    static constexpr char upper[] = "0123456789ABCDEF";
    out += "\\u{";
    for (int shift = code_point > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) out += upper[(code_point >> shift) & 0xF];
    out += '}';
}

bool plain(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

}  // namespace

void append_escaped_text(std::string& out, const char* text, size_t length, text_quoting quoting) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const bool quoted = quoting == text_quoting::quoted;
    if (quoted) out += '"';
    size_t plain_from = 0;  // plain bytes are copied in runs
    size_t at = 0;
    while (at < length) {
        const unsigned char byte = bytes[at];
        if (plain(byte) && !(quoted && (byte == '"' || byte == '\\'))) {
            ++at;
            continue;
        }
        // The pending run goes out before the escape to keep the input's order; it is empty when
        // two escapes are adjacent.
        out.append(text + plain_from, at - plain_from);
        size_t step = 1;
        if (plain(byte)) {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x80) {
            switch (byte) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: append_byte_escape(out, byte); break;
            }
        } else {
            uint32_t code_point = 0;
            step = utf8_sequence_length(bytes + at, length - at, &code_point);
            if (step == 0) {
                append_byte_escape(out, byte);
                // Skips only the bad byte, so a valid character right after it is still
                // recognised.
                step = 1;
            } else if (code_point <= 0x9F || code_point == 0x2028 || code_point == 0x2029) {
                append_code_point_escape(out, code_point);
            } else {
                out.append(text + at, step);
            }
        }
        at += step;
        plain_from = at;
    }
    // The loop writes a run only on meeting a byte that ends it, so a trailing run is still
    // pending here.
    out.append(text + plain_from, length - plain_from);
    if (quoted) out += '"';
}

}  // namespace lumo::detail
