// SPDX-License-Identifier: Apache-2.0
#include "service/frame.h"

#include <bit>
#include <cstring>

namespace lumo::service {

namespace {

// Every frame passes through these twice, so they are one copy each on a
// little-endian machine (the header's own order) rather than a byte loop.
template <class Unsigned>
void put_le(char* out, Unsigned value) {
    // memcpy rather than a cast: a header may start anywhere in a string, so the address need not
    // be aligned for the type.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, sizeof value);
    } else {
        // Byte i takes bits 8 * i and up, lowest byte first: a length of 300 (0x12c) is written as
        // 2c 01 00 00.
        for (size_t i = 0; i < sizeof value; ++i) out[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
    }
}

template <class Unsigned>
Unsigned get_le(const char* in) {
    if constexpr (std::endian::native == std::endian::little) {
        Unsigned value;
        std::memcpy(&value, in, sizeof value);
        return value;
    } else {
        uint64_t value = 0;
        // Each byte passes through uint8_t because a signed char of 0x80 or more would spread ones
        // over the higher bytes; it is widened to 64 bits before the shift, which reaches 56.
        for (size_t i = 0; i < sizeof(Unsigned); ++i) value |= uint64_t{static_cast<uint8_t>(in[i])} << (8 * i);
        return static_cast<Unsigned>(value);
    }
}

}  // namespace

// frame_header_problem returns this very pointer, so a caller can tell this problem from the
// others by address.
const char* const kFrameTooLarge = "frame larger than the limit";

void write_frame_header(const frame_header& header, char* out) {
    put_le<uint32_t>(out, header.length);
    out[4] = static_cast<char>(header.kind);
    out[5] = static_cast<char>(header.flags);
    put_le<uint16_t>(out + 6, header.reserved);
    put_le<uint64_t>(out + 8, header.serial);
    put_le<uint64_t>(out + 16, header.reply_serial);
}

// Takes the bytes as they come and checks nothing: kind may be no known frame_kind until
// frame_header_problem has passed the header.
frame_header read_frame_header(const char* in) {
    frame_header header;
    header.length = get_le<uint32_t>(in);
    header.kind = static_cast<uint8_t>(in[4]);
    header.flags = static_cast<uint8_t>(in[5]);
    header.reserved = get_le<uint16_t>(in + 6);
    header.serial = get_le<uint64_t>(in + 8);
    header.reply_serial = get_le<uint64_t>(in + 16);
    return header;
}

const char* frame_header_problem(const frame_header& header, size_t max_body) {
    if (header.reserved != 0) return "reserved header bits set";
    // The enum has a fixed underlying type, so casting any byte is defined and an unknown one
    // reaches default. The hello returns from its own case because it must have no body, while the
    // checks after the switch demand one.
    switch (static_cast<frame_kind>(header.kind)) {
        case frame_kind::hello:
            if (header.flags != 0 || header.length != 0) return "malformed handshake";
            if (header.serial != kHelloMagic) return "handshake with a foreign magic number";
            if (header.reply_serial != kProtocolVersion) return "handshake with another protocol version";
            return nullptr;
        case frame_kind::message:
            if ((header.flags & ~kFlagWantsReply) != 0) return "unknown message flags";
            if (header.reply_serial != 0) return "message with a reply serial";
            break;
        case frame_kind::reply:
            if (header.flags != 0) return "unknown reply flags";
            break;
        case frame_kind::error:
            if ((header.flags & ~kFlagRefused) != 0) return "unknown error flags";
            if ((header.flags & kFlagRefused) != 0 && header.reply_serial != 0) return "refusal answering a request";
            break;
        default:
            return "unknown frame kind";
    }
    // The limit itself is allowed: with max_body 1000, a length of 1000 passes and 1001 does not.
    if (header.length > max_body) return kFrameTooLarge;
    if (header.length == 0) return "frame without a body";
    return nullptr;
}

void append_hello_frame(std::string& out) {
    frame_header hello;
    hello.kind = static_cast<uint8_t>(frame_kind::hello);
    hello.serial = kHelloMagic;
    hello.reply_serial = kProtocolVersion;
    const size_t at = out.size();
    // Frames already in the string stay in front. The write position is taken after the resize,
    // which may move the buffer.
    out.resize(at + kFrameHeaderSize);
    write_frame_header(hello, out.data() + at);
}

void append_error_frame(std::string& out, uint64_t serial, uint64_t reply_serial, std::string_view reason,
                        bool refused) {
    // A reason is a line of text; what a str32 could hold beyond this bound
    // would only make the frame too large for the peer.
    constexpr size_t kMaxReason = 4096;
    if (reason.size() > kMaxReason) {
        // Cut where a character starts, so that the text stays UTF-8.
        size_t cut = kMaxReason;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
        // With a three-byte character at bytes 4095 to 4097, byte 4096 is a continuation byte, so
        // cut steps back to 4095 and the character is dropped whole.
        reason = reason.substr(0, cut);
    }
    std::string body;
    // The shortest msgpack str form for the length: 5 bytes give a5, 40 give d9 28, 300 give da 01
    // 2c. The cut above keeps the length within two bytes. An empty reason still makes a one-byte
    // body, so the frame never has the zero length that frame_header_problem rejects.
    if (reason.size() < 32) {
        body.push_back(static_cast<char>(0xa0 | reason.size()));
    } else if (reason.size() < 256) {
        body.push_back(static_cast<char>(0xd9));
        body.push_back(static_cast<char>(reason.size()));
    } else {
        body.push_back(static_cast<char>(0xda));
        body.push_back(static_cast<char>(reason.size() >> 8));
        body.push_back(static_cast<char>(reason.size() & 0xff));
    }
    body.append(reason);
    frame_header header;
    header.length = static_cast<uint32_t>(body.size());
    header.kind = static_cast<uint8_t>(frame_kind::error);
    // The flag is dropped when a request is being answered, since frame_header_problem rejects
    // that pair.
    header.flags = refused && reply_serial == 0 ? kFlagRefused : 0;
    header.serial = serial;
    header.reply_serial = reply_serial;
    const size_t at = out.size();
    out.resize(at + kFrameHeaderSize);
    write_frame_header(header, out.data() + at);
    out.append(body);
}

std::string refusal_frames(std::string_view reason) {
    std::string out;
    append_hello_frame(out);
    append_error_frame(out, 1, 0, reason, true);
    return out;
}

}  // namespace lumo::service
