// SPDX-License-Identifier: Apache-2.0
// The bytes a connection has read and not yet taken apart into frames.
//
// Each read is offered room for the whole frame under way (once its header
// told its size) and for one more read of the current size; that size
// starts small (an idle connection holds little) and doubles while reads
// keep filling it. A large buffer is given back once empty, so that one
// large message does not pin its memory for the life of the connection.
// Not thread-safe: the connection's loop owns it.
//
// A connection with no frame under way reads into its thread's scratch
// buffer instead (scratch_read_lease): the whole frames are taken apart
// there and only an unfinished one is moved into the connection's own
// buffer, so that an idle connection holds no read memory and a loop that
// serves many connections reads them all through the same few pages.
#pragma once

#include <cstddef>
#include <memory>

namespace lumo::service {

class read_buffer {
public:
    static constexpr size_t kFirstReadChunk = 16 * 1024;
    static constexpr size_t kLargestReadChunk = 256 * 1024;
    static constexpr size_t kKeptBytes = 1024 * 1024;

    // Makes room for the next read; the room is [space(), space() + room()).
    void prepare();
    char* space() { return data_.get() + end_; }
    size_t room() const { return capacity_ - end_; }
    // `bytes` were read into the room prepare() made.
    void commit(size_t bytes);

    // The unread bytes.
    const char* unread() const { return data_.get() + begin_; }
    size_t unread_size() const { return end_ - begin_; }
    // Takes `bytes` off the front of the unread bytes.
    void consume(size_t bytes) { begin_ += bytes; }
    // The frame at the front needs `bytes` in all (0: no frame under way).
    void want(size_t bytes) { wanted_ = bytes; }

    size_t capacity() const { return capacity_; }

    // With nothing unread, gives back a buffer larger than kKeptBytes, as
    // prepare() would before the next read into it.
    void give_back_if_empty();

    // Appends the unread bytes, and the size of the frame under way, to
    // `to`, leaving this empty.
    void move_unread_to(read_buffer& to);

private:
    // Room after the unread bytes for `needed` bytes in all.
    void make_room(size_t needed);

    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t wanted_ = 0;
    size_t chunk_ = kFirstReadChunk;
};

// The calling thread's scratch read buffer, lent to one reader at a time:
// when it is already lent (a handler that runs its queue inside another
// connection's read), or `wanted` is false, the lease holds nothing and the
// reader uses its own buffer. The buffer must be empty again (its bytes
// taken apart or moved out) before the lease ends; it is kept for the
// thread's next reader, and freed with the thread.
class scratch_read_lease {
public:
    explicit scratch_read_lease(bool wanted);
    ~scratch_read_lease();
    scratch_read_lease(const scratch_read_lease&) = delete;
    scratch_read_lease& operator=(const scratch_read_lease&) = delete;

    explicit operator bool() const { return buffer_ != nullptr; }
    read_buffer& buffer() { return *buffer_; }

private:
    read_buffer* buffer_ = nullptr;
};

}  // namespace lumo::service
