// SPDX-License-Identifier: Apache-2.0
// The bytes a connection has read and not yet taken apart into frames.
//
// Each read is offered room for the whole frame under way (once its header
// told its size) and for one more read of the current size; that size
// starts small (an idle connection holds little) and doubles while reads
// keep filling it. A large buffer is given back once empty, so that one
// large message does not pin its memory for the life of the connection.
// Not thread-safe: the connection's loop owns it.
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

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t wanted_ = 0;
    size_t chunk_ = kFirstReadChunk;
};

}  // namespace lumo::service
