// SPDX-License-Identifier: Apache-2.0
// The frames that carry messages over a connection.
//
// Each frame is a fixed 24-byte little-endian header followed by `length`
// body bytes (one msgpack value, see codec/wire_codec.h):
//
//   u32 length   body bytes
//   u8  kind     hello, message, reply or error
//   u8  flags    message: bit 0 = the sender wants a reply; error: bit 0 =
//                the sender refused this connection; zero otherwise
//   u16 reserved zero
//   u64 serial   the sender's number for this frame (hello: the magic)
//   u64 reply    reply and error: the serial of the request answered (an
//                error: 0 when it concerns the whole connection); hello: the
//                protocol version; zero otherwise
//
// Both sides send a hello first; anything else before it, or a second one,
// ends the connection.
//
// An error frame's body is one msgpack str, the reason. Answering a request
// (reply != 0), it takes the place of the reply: the sender could not read
// that request's body, and the connection stays. With reply 0 the sender
// ends the connection and closes right after it; the refused flag says it
// did so at admission (too many clients, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::service {

constexpr size_t kFrameHeaderSize = 24;
constexpr uint64_t kHelloMagic = 0x31474D534F4D554CULL;  // "LUMOMSG1" read as bytes
constexpr uint64_t kProtocolVersion = 1;

enum class frame_kind : uint8_t { hello = 1, message = 2, reply = 3, error = 4 };
constexpr uint8_t kFlagWantsReply = 0x01;  // message frames
constexpr uint8_t kFlagRefused = 0x01;     // error frames with reply 0

struct frame_header {
    uint32_t length = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t reserved = 0;
    uint64_t serial = 0;
    uint64_t reply_serial = 0;
};

// Writes the header into exactly kFrameHeaderSize bytes at `out`.
void write_frame_header(const frame_header& header, char* out);
// Reads the header from exactly kFrameHeaderSize bytes at `in`.
frame_header read_frame_header(const char* in);

// The problem text frame_header_problem gives for a body over the limit.
extern const char* const kFrameTooLarge;

// Checks what can be checked from the header alone, before any body byte
// is read or allocated: known kind, flags and reserved bits, the hello's
// shape, and the body length against `max_body`. Null when it is fine, else
// a static text saying what is wrong.
const char* frame_header_problem(const frame_header& header, size_t max_body);

// Appends a complete hello frame.
void append_hello_frame(std::string& out);

// Appends a complete error frame whose body is `reason` as a msgpack str.
// `reason` is this side's own text: UTF-8 without NUL (the peer closes the
// connection on any other). `reply_serial` is the request it answers, or 0
// for the whole connection; `refused` (only with 0) marks a refusal at
// admission. `serial` is the frame's own number.
void append_error_frame(std::string& out, uint64_t serial, uint64_t reply_serial, std::string_view reason,
                        bool refused);

// The bytes a listener writes to a client it will not serve, then closes:
// the hello and a connection-level error frame with the refused flag, so
// that the client's pending requests end with an error of code
// LUMO_ERROR_CODE_REFUSED carrying `reason`, before its disconnect notice.
// For a socket no connection was made for (its serial is 1).
std::string refusal_frames(std::string_view reason);

}  // namespace lumo::service
