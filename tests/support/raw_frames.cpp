// SPDX-License-Identifier: Apache-2.0
#include "raw_frames.h"

#include <cstdint>

#include "raw_client.h"

namespace raw_frames {

namespace {

using namespace velk::test;

// Makes the byte streams that a well-behaved or a misbehaving peer would send, as plain strings
// that the caller writes to a socket. Streams are joined from a hello and frames, the latter
// mostly through frame(), whose defaults give a plain message, so each case spells out only what
// is wrong with it. A length_override of 0 means the body's real length. hostile() picks a stream
// by name, and hostile_names() lists the names for callers that go through them all, so a new case
// belongs in both.
std::string frame(uint8_t kind, const std::string& body, uint64_t serial = 1, uint64_t reply = 0, uint8_t flags = 0,
                  uint16_t reserved = 0, uint32_t length_override = 0) {
    raw_header header{kind, flags, reserved, serial, reply, std::nullopt};
    if (length_override != 0) header.length = length_override;
    return raw_frame_bytes(header, body);
}

std::string message(const std::string& body) { return frame(raw_message, body); }

// {"k": [[[...]]]} nested `depth` arrays deep.
std::string deeply_nested(int depth) {
    // A one-entry map with the key "k", then one-element arrays around a nil. Depth 2 gives 81 a1
    // 6b 91 91 c0; the map itself adds one more level of nesting.
    std::string body = "\x81\xa1k";
    body.append(static_cast<size_t>(depth), '\x91');
    body += '\xc0';
    return body;
}

}  // namespace

std::string hello() { return raw_hello_bytes(); }

// The marker is 0xa0 plus the length, so "ping" gets 0xa4; a command of 32 bytes would leave the
// fixstr range. The literal is split after \xa7 because the c of "command" would be taken as
// another hex digit.
std::string requests(int count, const std::string& command) {
    // {"command": command}, the text at most 31 bytes (a fixstr).
    const std::string body = std::string("\x81\xa7" "command") + static_cast<char>('\xa0' + command.size()) + command;
    std::string out;
    for (int i = 1; i <= count; ++i) {
        out += frame(raw_message, body, static_cast<uint64_t>(i), 0, kRawWantsReply);
    }
    return out;
}

const std::vector<std::string>& hostile_names() {
    static const std::vector<std::string> names = {
        "oversize",   "truncated",    "malformed", "nul-key",       "nul-string",  "deep",
        "unknown-reply", "bad-version", "bad-magic", "no-hello",    "second-hello", "reserved-bits",
        "unknown-kind", "bad-flags",  "not-dictionary", "trailing", "garbage",     "hello-with-body",
        "error-unknown-serial", "error-not-text", "error-bad-body", "error-bad-flags", "refusal-with-reply",
        "unknown-reply-bad-body",
    };
    return names;
}

std::string hostile(const std::string& name, bool* close_after) {
    *close_after = false;
    const std::string empty_map = "\x80";
    // Claims nearly 4 GiB and sends no body, so the receiver has only the header to judge by.
    if (name == "oversize") return hello() + frame(raw_message, "", 1, 0, 0, 0, 0xFFFFFF00u);
    // The one case that sets close_after: the header promises 100 body bytes, 3 follow, and the
    // close makes sure that the rest cannot come.
    if (name == "truncated") {
        *close_after = true;
        return hello() + frame(raw_message, "", 1, 0, 0, 0, 100) + std::string("\x8a\xa1k", 3);
    }
    // 0xc1 is the one byte that msgpack never assigns.
    if (name == "malformed") return hello() + message("\xc1");
    // The explicit size, 6 here and 7 in the next case, carries the string past its embedded NUL,
    // where a plain literal would end.
    if (name == "nul-key") return hello() + message(std::string("\x81\xa3" "a\0b" "\x01", 6));
    if (name == "nul-string") return hello() + message(std::string("\x81\xa1k\xa3" "a\0b", 7));
    if (name == "deep") return hello() + message(deeply_nested(500));
    if (name == "unknown-reply") return hello() + frame(raw_reply, empty_map, 7, 424242);
    if (name == "bad-version") return raw_hello_bytes(kRawHelloMagic, 99);
    if (name == "bad-magic") return raw_hello_bytes(0x0123456789abcdefULL, kRawProtocolVersion);
    if (name == "no-hello") return message(empty_map);
    if (name == "second-hello") return hello() + hello();
    if (name == "reserved-bits") return hello() + frame(raw_message, empty_map, 1, 0, 0, 1);
    if (name == "unknown-kind") return hello() + frame(9, empty_map);
    if (name == "bad-flags") return hello() + frame(raw_message, empty_map, 1, 0, 0x80);
    if (name == "not-dictionary") return hello() + message("\x01");
    // Two empty maps in one frame: the frame's length is right, but the body holds more than one
    // value.
    if (name == "trailing") return hello() + message("\x80\x80");
    if (name == "garbage") {
        std::string bytes;
        // A fixed seed gives the same 256 bytes on every run, so a failure can be repeated. The
        // top byte is used because the low bits of such a generator repeat quickly.
        uint32_t state = 12345;
        for (int i = 0; i < 256; ++i) {
            state = state * 1103515245u + 12345u;
            bytes += static_cast<char>(state >> 24);
        }
        return bytes;
    }
    // Error frames; serial 1 is the first request of the peer, pending when
    // these arrive.
    if (name == "error-unknown-serial") return hello() + frame(raw_error, "\xa3" "bad", 7, 424242);
    if (name == "error-not-text") return hello() + frame(raw_error, "\x01", 7, 1);
    // 0xff occurs nowhere in UTF-8, so the str is well formed as msgpack but not as text.
    if (name == "error-bad-body") return hello() + frame(raw_error, "\xa3" "b\xff" "d", 7, 1);
    if (name == "error-bad-flags") return hello() + frame(raw_error, "\xa3" "bad", 7, 1, 0x02);
    // The refused flag goes with reply 0; here it comes with a reply to serial 1.
    if (name == "refusal-with-reply") return hello() + frame(raw_error, "\xa3" "bad", 7, 1, kRawRefused);
    // A reply to a serial never sent is a lie whatever its body holds.
    if (name == "unknown-reply-bad-body") {
        // Well-formed msgpack, but an ext of type -1 with 4 bytes, not the 8-byte type 1 the
        // platform reads. Both the serial and the body are thus wrong.
        return hello() + frame(raw_reply, std::string("\xd6\xff\x00\x00\x00\x01", 6), 7, 424242);
    }
    if (name == "hello-with-body") {
        std::string out = hello();
        // The length is little-endian, so its lowest byte comes first and 0 becomes 1, matching
        // the one byte added after the header.
        out[0] = 1;  // length 1
        return out + "\x80";
    }
    return {};
}

}  // namespace raw_frames
