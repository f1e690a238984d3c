// SPDX-License-Identifier: Apache-2.0
// The fixed frame header: its byte layout and what the header alone refuses.
#include <gtest/gtest.h>

#include <string>

#include "codec/wire_codec.h"
#include "lumo/lumo.h"
#include "service/frame.h"

namespace {

using namespace lumo::service;

TEST(FrameHeader, LittleEndianLayoutRoundTrips) {
    frame_header header;
    header.length = 0x04030201u;
    header.kind = static_cast<uint8_t>(frame_kind::reply);
    header.flags = 0;
    header.serial = 0x1112131415161718ULL;
    header.reply_serial = 0x2122232425262728ULL;
    char bytes[kFrameHeaderSize];
    write_frame_header(header, bytes);
    const unsigned char expected[kFrameHeaderSize] = {0x01, 0x02, 0x03, 0x04, 0x03, 0x00, 0x00, 0x00,
                                                      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                                      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
    EXPECT_EQ(std::string(bytes, kFrameHeaderSize), std::string(reinterpret_cast<const char*>(expected), kFrameHeaderSize));
    const frame_header back = read_frame_header(bytes);
    EXPECT_EQ(back.length, header.length);
    EXPECT_EQ(back.kind, header.kind);
    EXPECT_EQ(back.serial, header.serial);
    EXPECT_EQ(back.reply_serial, header.reply_serial);
}

TEST(FrameHeader, HelloFrameIsAcceptedAsIs) {
    std::string out;
    append_hello_frame(out);
    ASSERT_EQ(out.size(), kFrameHeaderSize);
    const frame_header hello = read_frame_header(out.data());
    EXPECT_EQ(hello.kind, static_cast<uint8_t>(frame_kind::hello));
    EXPECT_EQ(frame_header_problem(hello, 100), nullptr);
}

struct problem_case {
    const char* label;
    frame_header header;
    const char* problem;  // null: accepted
};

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
        {"kind 4", make(static_cast<frame_kind>(4), 1), "unknown frame kind"},
        {"hello with a body", make(frame_kind::hello, 3), "malformed handshake"},
        {"hello with flags", make(frame_kind::hello, 0, 1), "malformed handshake"},
        {"hello with foreign magic", foreign_magic, "handshake with a foreign magic number"},
        {"hello with another version", other_version, "handshake with another protocol version"},
    };
    for (const problem_case& c : cases) {
        const char* problem = frame_header_problem(c.header, 1000);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, nullptr) << c.label << ": " << problem;
        } else {
            ASSERT_NE(problem, nullptr) << c.label;
            EXPECT_STREQ(problem, c.problem) << c.label;
        }
    }
}

// An error frame's body is the reason as one msgpack str, whatever its
// length: each width of the str's length field, at its edges.
TEST(FrameHeader, ErrorFrameCarriesItsReasonAsOneString) {
    const size_t lengths[] = {0, 19, 31, 32, 255, 256, 65535, 65536};
    for (size_t length : lengths) {
        const std::string reason(length, 'r');
        std::string bytes = "x";  // appended after what is there
        append_error_frame(bytes, 7, 0, reason);
        ASSERT_GE(bytes.size(), 1 + kFrameHeaderSize) << length;
        const frame_header header = read_frame_header(bytes.data() + 1);
        EXPECT_EQ(header.kind, static_cast<uint8_t>(frame_kind::error)) << length;
        EXPECT_EQ(header.serial, 7u) << length;
        EXPECT_EQ(header.reply_serial, 0u) << length;
        ASSERT_EQ(bytes.size(), 1 + kFrameHeaderSize + header.length) << length;
        std::string why;
        lumo_object_t body = lumo::wire::decode(bytes.data() + 1 + kFrameHeaderSize, header.length, 4, &why);
        ASSERT_EQ(lumo_get_type(body), LUMO_TYPE_STRING) << length << ": " << why;
        EXPECT_EQ(std::string(lumo_string_get_string_ptr(body), lumo_string_get_length(body)), reason) << length;
        lumo_release(body);
    }
}

}  // namespace
