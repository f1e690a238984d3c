// SPDX-License-Identifier: Apache-2.0
// A client that speaks the message service's framing by hand over a Unix
// socket, for tests that must send what the platform never would (any
// msgpack form, bodies it cannot read) and see each frame that comes back.
//
// A frame: a 24-byte little-endian header (u32 length, u8 kind, u8 flags,
// u16 reserved, u64 serial, u64 reply serial), then `length` body bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velk::test {

enum raw_kind : uint8_t { raw_hello = 1, raw_message = 2, raw_reply = 3, raw_error = 4 };
inline constexpr uint64_t kRawHelloMagic = 0x31474D534F4D554CULL;  // "LUMOMSG1" read as bytes
inline constexpr uint64_t kRawProtocolVersion = 1;
inline constexpr uint8_t kRawWantsReply = 0x01;  // message frames
inline constexpr uint8_t kRawRefused = 0x01;     // error frames with reply 0

struct raw_frame {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint64_t serial = 0;
    uint64_t reply = 0;
    std::string body;
};

// Every field of a header, for frames the platform would never write: a
// length that is not the body's, reserved bits set, any kind or flags.
struct raw_header {
    uint8_t kind = raw_message;
    uint8_t flags = 0;
    uint16_t reserved = 0;
    uint64_t serial = 1;
    uint64_t reply = 0;
    std::optional<uint32_t> length;  // the body's own when not given
};

// The bytes of one frame, and of the hello each side sends first (of any
// magic and version, for a hello the peer must refuse).
std::string raw_frame_bytes(const raw_header& header, const std::string& body);
std::string raw_frame_bytes(uint8_t kind, uint8_t flags, uint64_t serial, uint64_t reply, const std::string& body);
std::string raw_hello_bytes(uint64_t magic = kRawHelloMagic, uint64_t version = kRawProtocolVersion);
// A message frame wanting a reply.
std::string raw_request_bytes(uint64_t serial, const std::string& body);

// The text of a body that is one msgpack str (any header width); empty
// when it is not one.
std::optional<std::string> raw_str_body(const std::string& body);

// A socket connected to the Unix socket at `path`, owned by the caller (close
// it); -1 when the connect did not go through at once. `nonblocking` leaves
// it in non-blocking mode.
int raw_connect(const std::string& path, bool nonblocking = false);

class raw_client {
public:
    // Connects to the socket at `path`; connected() says whether it did.
    explicit raw_client(const std::string& path);
    // Takes over a socket already connected (one a raw server accepted).
    explicit raw_client(int connected_fd) : fd_(connected_fd) {}
    ~raw_client();
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // The next whole frame; nothing when the peer closed, or when
    // `hang_guard_seconds` passed without one (a broken test, not a speed).
    std::optional<raw_frame> read_frame(double hang_guard_seconds);
    // Whether the peer closed (end of file) within the hang guard, reading
    // and dropping what comes before.
    bool closed_by_peer(double hang_guard_seconds);

private:
    bool fill(double hang_guard_seconds);
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

}  // namespace velk::test
