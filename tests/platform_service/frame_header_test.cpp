// SPDX-License-Identifier: Apache-2.0
// The fixed frame header: its byte layout and what the header alone refuses.
#include <gtest/gtest.h>

#include <string>

#include "codec/wire_codec.h"
#include "lumo/lumo.h"
#include "service/frame.h"

namespace {

using namespace lumo::service;

// The multi-byte fields hold a different value in each byte, so a swapped or shifted byte shows up
// in the comparison. The header takes 24 bytes: length at 0, kind at 4, flags at 5, reserved bits
// at 6, serial at 8 and reply serial at 16.
TEST(FrameHeader, LittleEndianLayoutRoundTrips) {
    frame_header header;
    header.length = 0x04030201u;
    header.kind = static_cast<uint8_t>(frame_kind::reply);
    header.flags = 0;
    header.serial = 0x1112131415161718ULL;
    header.reply_serial = 0x2122232425262728ULL;
    char bytes[kFrameHeaderSize];
    write_frame_header(header, bytes);
    // Low byte first: length 0x04030201 becomes 01 02 03 04. The reserved bits are not set above,
    // yet their two bytes must still come out as zero.
    const unsigned char expected[kFrameHeaderSize] = {0x01, 0x02, 0x03, 0x04, 0x03, 0x00, 0x00, 0x00,
                                                      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                                      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
    // The size is passed explicitly because the header contains zero bytes, which would end a C
    // string early.
    EXPECT_EQ(std::string(bytes, kFrameHeaderSize), std::string(reinterpret_cast<const char*>(expected), kFrameHeaderSize));
    const frame_header back = read_frame_header(bytes);
    EXPECT_EQ(back.length, header.length);
    EXPECT_EQ(back.kind, header.kind);
    EXPECT_EQ(back.serial, header.serial);
    EXPECT_EQ(back.reply_serial, header.reply_serial);
}

// A hello is a bare header with no body, so a length of zero must pass here although the other
// kinds are refused for it.
TEST(FrameHeader, HelloFrameIsAcceptedAsIs) {
    std::string out;
    append_hello_frame(out);
    ASSERT_EQ(out.size(), kFrameHeaderSize);
    const frame_header hello = read_frame_header(out.data());
    EXPECT_EQ(hello.kind, static_cast<uint8_t>(frame_kind::hello));
    EXPECT_EQ(frame_header_problem(hello, 100), nullptr);
}

// The error frame's body is one str in its shortest form; a reason past the
// bound is cut where a character starts, so the peer can still read it.
TEST(FrameHeader, ErrorFramesCarryTheirReasonAsOneString) {
    struct reason_case {
        std::string reason;
        // Less than the full reason only when the bound cuts it.
        size_t kept;  // bytes of the reason the body holds
        // First byte of the body. Up to 31 bytes the length is added to 0xa0, so 21 bytes give
        // 0xb5; 32 bytes need 0xd9 and 300 need 0xda.
        unsigned char marker;
    };
    // Four bytes a character, so the loop stops at exactly 5000 bytes, past the 4096 that are
    // kept.
    std::string long_emoji;
    while (long_emoji.size() < 5000) long_emoji += "\xf0\x9f\x98\x80";
    // The last two rows test the cut. 4096 is 1024 whole four-byte characters, so nothing more is
    // lost. With a three-byte character in front, 3 + 1023 * 4 = 4095 fits and one more character
    // would reach 4099, so the cut falls back to 4095.
    const reason_case cases[] = {
        {"", 0, 0xa0},
        {"too many clients (64)", 21, 0xb5},
        {std::string(32, 'x'), 32, 0xd9},
        {std::string(300, 'y'), 300, 0xda},
        {long_emoji, 4096, 0xda},
        {"\xe2\x9c\x93" + long_emoji, 4095, 0xda},
    };
    for (const reason_case& c : cases) {
        for (const bool refused : {false, true}) {
            // Six bytes already in the buffer show that the frame is appended after them; the
            // offsets of 6 below skip them.
            std::string out = "prefix";
            // A refusal concerns the whole connection, so it goes out with reply serial 0; the
            // header check rejects one that names a request.
            append_error_frame(out, 9, refused ? 0 : 3, c.reason, refused);
            // Even an empty reason leaves a marker byte in the body, which makes reading body[0]
            // below valid.
            ASSERT_GT(out.size(), 6 + kFrameHeaderSize) << c.kept;
            const frame_header header = read_frame_header(out.data() + 6);
            EXPECT_EQ(header.kind, static_cast<uint8_t>(frame_kind::error));
            EXPECT_EQ(header.flags, refused ? kFlagRefused : 0);
            EXPECT_EQ(header.serial, 9u);
            EXPECT_EQ(header.reply_serial, refused ? 0u : 3u);
            // The length field counts the body alone, without the header.
            EXPECT_EQ(header.length, out.size() - 6 - kFrameHeaderSize);
            EXPECT_EQ(frame_header_problem(header, 1u << 20), nullptr);
            const std::string body = out.substr(6 + kFrameHeaderSize);
            EXPECT_EQ(static_cast<unsigned char>(body[0]), c.marker) << c.kept;
            // Compared from the end, since the marker and length in front of the text take one to
            // three bytes depending on its size.
            EXPECT_EQ(body.substr(body.size() - c.kept), c.reason.substr(0, c.kept));
            std::string why;
            lumo_object_t text = lumo::wire::decode(body.data(), body.size(), 4, &why);
            ASSERT_NE(text, nullptr) << why;
            EXPECT_EQ(std::string(lumo_string_get_string_ptr(text)), c.reason.substr(0, c.kept));
            lumo_release(text);
        }
    }
    // What a listener sends a client it will not serve: the hello first.
    const std::string refusal = refusal_frames("too many clients (2)");
    EXPECT_EQ(refusal.substr(0, kFrameHeaderSize), [] {
        std::string hello;
        append_hello_frame(hello);
        return hello;
    }());
    // The hello has no body, so the error header starts right after its 24 bytes.
    const frame_header error = read_frame_header(refusal.data() + kFrameHeaderSize);
    EXPECT_EQ(error.flags, kFlagRefused);
    EXPECT_EQ(error.reply_serial, 0u);
    // Taking everything to the end also proves that nothing follows the error frame. 20 bytes of
    // text give the marker 0xa0 + 20 = 0xb4.
    EXPECT_EQ(refusal.substr(2 * kFrameHeaderSize), "\xb4too many clients (2)");
}

struct problem_case {
    const char* label;
    frame_header header;
    const char* problem;  // null: accepted
};

// Builds a header for one table row. A hello carries the magic number in serial and the protocol
// version in the reply serial, so `reply` is ignored for that kind; other kinds get serial 5.
frame_header make(frame_kind kind, uint32_t length, uint8_t flags = 0, uint16_t reserved = 0, uint64_t reply = 0) {
    frame_header h;
    h.kind = static_cast<uint8_t>(kind);
    h.length = length;
    h.flags = flags;
    h.reserved = reserved;
    h.serial = kind == frame_kind::hello ? kHelloMagic : 5;
    h.reply_serial = kind == frame_kind::hello ? kProtocolVersion : reply;
    return h;
}

TEST(FrameHeader, HeaderChecksBeforeAnyBodyIsRead) {
    // Changes one field of an otherwise valid hello, so that the magic number alone can be the
    // reason for the refusal.
    frame_header foreign_magic = make(frame_kind::hello, 0);
    foreign_magic.serial = 1;
    frame_header other_version = make(frame_kind::hello, 0);
    other_version.reply_serial = 2;
    const problem_case cases[] = {
        {"message at the limit", make(frame_kind::message, 1000), nullptr},
        {"message wanting a reply", make(frame_kind::message, 1, kFlagWantsReply), nullptr},
        {"reply", make(frame_kind::reply, 10, 0, 0, 3), nullptr},
        {"one byte over the limit", make(frame_kind::message, 1001), "frame larger than the limit"},
        {"length near 4 GiB", make(frame_kind::reply, 0xFFFFFFFFu), "frame larger than the limit"},
        {"empty body", make(frame_kind::message, 0), "frame without a body"},
        {"reserved bits", make(frame_kind::message, 1, 0, 1), "reserved header bits set"},
        {"unknown message flag", make(frame_kind::message, 1, 0x02), "unknown message flags"},
        {"flags on a reply", make(frame_kind::reply, 1, 1), "unknown reply flags"},
        {"message with reply serial", make(frame_kind::message, 1, 0, 0, 9), "message with a reply serial"},
        {"unknown kind", make(static_cast<frame_kind>(0), 1), "unknown frame kind"},
        {"kind 5", make(static_cast<frame_kind>(5), 1), "unknown frame kind"},
        {"error answering a request", make(frame_kind::error, 10, 0, 0, 3), nullptr},
        {"error for the connection", make(frame_kind::error, 10), nullptr},
        {"refusal", make(frame_kind::error, 10, kFlagRefused), nullptr},
        {"refusal answering a request", make(frame_kind::error, 10, kFlagRefused, 0, 3),
         "refusal answering a request"},
        {"unknown error flag", make(frame_kind::error, 10, 0x02), "unknown error flags"},
        {"error without a body", make(frame_kind::error, 0, 0, 0, 3), "frame without a body"},
        {"error over the limit", make(frame_kind::error, 1001, 0, 0, 3), "frame larger than the limit"},
        {"hello with a body", make(frame_kind::hello, 3), "malformed handshake"},
        {"hello with flags", make(frame_kind::hello, 0, 1), "malformed handshake"},
        {"hello with foreign magic", foreign_magic, "handshake with a foreign magic number"},
        {"hello with another version", other_version, "handshake with another protocol version"},
    };
    for (const problem_case& c : cases) {
        // The limit is inclusive: a length of 1000 passes and 1001 is refused.
        const char* problem = frame_header_problem(c.header, 1000);
        if (c.problem == nullptr) {
            // The message is built only when the check fails, so a null `problem` is never
            // streamed.
            EXPECT_EQ(problem, nullptr) << c.label << ": " << problem;
        } else {
            ASSERT_NE(problem, nullptr) << c.label;
            EXPECT_STREQ(problem, c.problem) << c.label;
        }
    }
}

}  // namespace
