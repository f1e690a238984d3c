// SPDX-License-Identifier: Apache-2.0
#include "service/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace lumo::service {

void read_buffer::prepare() {
    const size_t have = end_ - begin_;
    if (have == 0) {
        begin_ = end_ = 0;
        if (capacity_ > kKeptBytes) {
            data_.reset();
            capacity_ = 0;
        }
    }
    // Room after the data for the whole frame under way, and for one more
    // read of the current size.
    make_room(std::max(wanted_, have + chunk_));
}

void read_buffer::make_room(size_t needed) {
    const size_t have = end_ - begin_;
    if (capacity_ - begin_ >= needed) return;
    if (capacity_ >= needed) {
        std::memmove(data_.get(), data_.get() + begin_, have);
    } else {
        std::unique_ptr<char[]> bigger = std::make_unique_for_overwrite<char[]>(needed);
        if (have != 0) std::memcpy(bigger.get(), data_.get() + begin_, have);
        data_ = std::move(bigger);
        capacity_ = needed;
    }
    begin_ = 0;
    end_ = have;
}

void read_buffer::give_back_if_empty() {
    if (begin_ != end_ || capacity_ <= kKeptBytes) return;
    data_.reset();
    capacity_ = 0;
    begin_ = end_ = 0;
    wanted_ = 0;
}

void read_buffer::move_unread_to(read_buffer& to) {
    const size_t have = unread_size();
    if (have != 0) {
        to.make_room(to.unread_size() + have);
        std::memcpy(to.data_.get() + to.end_, data_.get() + begin_, have);
        to.end_ += have;
        to.wanted_ = wanted_;
    }
    begin_ = end_ = 0;
    wanted_ = 0;
}

void read_buffer::commit(size_t bytes) {
    // A read that filled all the room offered suggests more is waiting:
    // offer more next time, up to a bound.
    if (bytes == room()) chunk_ = std::min(chunk_ * 2, kLargestReadChunk);
    end_ += bytes;
}

namespace {

struct thread_scratch {
    read_buffer buffer;
    bool lent = false;
};

// Lent once per read: initial-exec, reached without a call (event_loop.cpp).
thread_local thread_scratch scratch __attribute__((tls_model("initial-exec")));

}  // namespace

scratch_read_lease::scratch_read_lease(bool wanted) {
    if (!wanted || scratch.lent) return;
    scratch.lent = true;
    buffer_ = &scratch.buffer;
}

scratch_read_lease::~scratch_read_lease() {
    if (buffer_ == nullptr) return;
    scratch.lent = false;
}

}  // namespace lumo::service
