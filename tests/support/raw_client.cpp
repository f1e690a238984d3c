// SPDX-License-Identifier: Apache-2.0
#include "raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace velk::test {

namespace {

// Builds message frames byte by byte and exchanges them over a Unix stream socket. The frame
// builders all end in the raw_frame_bytes that takes a raw_header, which writes the header fields
// in wire order and appends the body. On the way in, fill() adds what one read gives to in_, and
// read_frame() cuts whole frames off its front, so bytes beyond one frame wait for the next call.
// closed_by_peer() throws in_ away, so frames that matter must be read before it. Once set, eof_
// stays set and stops further reads.
constexpr size_t kHeaderSize = 24;

// Lowest byte first: 0x1234 in 2 bytes gives 34 12. Bits above the given width are dropped.
void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The caller must have checked that in holds at + bytes. The inner cast stops bytes from 0x80 up
// from being sign-extended.
uint64_t get_le(const std::string& in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

uint64_t get_be(const std::string& in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(in[at + i]);
    return value;
}

}  // namespace

std::string raw_frame_bytes(const raw_header& header, const std::string& body) {
    std::string out;
    // A length given in the header wins, even 0, and the body is still appended whole, so the two
    // can disagree. The writes here add up to 4 + 1 + 1 + 2 + 8 + 8 = 24 bytes, and their order is
    // the layout.
    put_le(out, header.length ? *header.length : body.size(), 4);
    out += static_cast<char>(header.kind);
    out += static_cast<char>(header.flags);
    put_le(out, header.reserved, 2);
    put_le(out, header.serial, 8);
    put_le(out, header.reply, 8);
    return out + body;
}

std::string raw_frame_bytes(uint8_t kind, uint8_t flags, uint64_t serial, uint64_t reply, const std::string& body) {
    return raw_frame_bytes(raw_header{kind, flags, 0, serial, reply, std::nullopt}, body);
}

// A hello has no fields of its own: the magic travels in the serial's place and the version in the
// reply's.
std::string raw_hello_bytes(uint64_t magic, uint64_t version) {
    return raw_frame_bytes(raw_hello, 0, magic, version, "");
}

std::string raw_request_bytes(uint64_t serial, const std::string& body) {
    return raw_frame_bytes(raw_message, 1, serial, 0, body);
}

std::optional<std::string> raw_str_body(const std::string& body) {
    if (body.empty()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(body[0]);
    size_t header = 0;
    uint64_t length = 0;
    // The short form keeps the length in the marker's low five bits: 0xa3 is a text of 3 bytes.
    if ((marker & 0xe0) == 0xa0) {
        header = 1;
        length = marker & 0x1f;
    } else if (marker >= 0xd9 && marker <= 0xdb) {
        // The marker gives the width of the big-endian length after it. For "\xda\x00\x03" and
        // then "abc", width is 2, header 3 and length 3, matching the body's 6 bytes.
        const int width = marker == 0xd9 ? 1 : marker == 0xda ? 2 : 4;
        header = 1 + static_cast<size_t>(width);
        if (body.size() < header) return std::nullopt;
        length = get_be(body, 1, width);
    } else {
        return std::nullopt;
    }
    // Equality refuses both a text cut short and bytes after it. The text itself is not checked
    // for UTF-8.
    if (body.size() != header + length) return std::nullopt;
    return body.substr(header);
}

int raw_connect(const std::string& path, bool nonblocking) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into a zeroed struct, so the path always ends in a NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

raw_client::raw_client(const std::string& path) : fd_(raw_connect(path)) {}

raw_client::~raw_client() {
    if (fd_ >= 0) ::close(fd_);
}

// A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
// closed peer into an error return where SIGPIPE would end the test program. After false, some of
// the bytes may already have gone out.
bool raw_client::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True means look again, not that bytes came: an interrupted read also gives true. On false, eof_
// tells an ended connection from a wait that ran out.
bool raw_client::fill(double hang_guard_seconds) {
    if (eof_) return false;
    pollfd wait{fd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(hang_guard_seconds * 1000));
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    // A read error such as a reset counts as the end too, so closed_by_peer() accepts it as a
    // close.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    in_.append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<raw_frame> raw_client::read_frame(double hang_guard_seconds) {
    // One deadline covers the whole frame, so a peer that trickles bytes cannot stretch the wait.
    // The buffer is tried before the clock, so a frame already received is returned even after the
    // peer closed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_guard_seconds);
    for (;;) {
        if (in_.size() >= kHeaderSize) {
            const size_t length = get_le(in_, 0, 4);
            // A frame of length 3 is cut off once 27 bytes are in; until then nothing is removed
            // from in_.
            if (in_.size() >= kHeaderSize + length) {
                raw_frame frame;
                frame.kind = static_cast<uint8_t>(in_[4]);
                frame.flags = static_cast<uint8_t>(in_[5]);
                frame.serial = get_le(in_, 8, 8);
                frame.reply = get_le(in_, 16, 8);
                frame.body = in_.substr(kHeaderSize, length);
                in_.erase(0, kHeaderSize + length);
                return frame;
            }
        }
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !fill(left)) return std::nullopt;
    }
}

bool raw_client::closed_by_peer(double hang_guard_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_guard_seconds);
    while (!eof_) {
        in_.clear();
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // fill() also returns false on reaching the end, so eof_ is looked at again before this
        // counts as a failure; the loop condition then ends the wait.
        if (left <= 0 || (!fill(left) && !eof_)) return false;
    }
    return true;
}

}  // namespace velk::test
