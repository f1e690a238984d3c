// SPDX-License-Identifier: Apache-2.0
// A first-in first-out queue in one ring of slots that only grows (to the
// most ever queued, rounded up to a power of two): a loop that queues and
// takes the same few items every turn reuses the same memory, where a
// std::deque gives back and takes a block each time its front passes one.
// Not thread-safe: its loop owns it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "contract/assert.h"

namespace lumo::queue {

// T must be default-constructible and movable; a taken slot is left holding
// a default T, so that what an item owned goes when it is taken.
template <class T>
class ring_queue {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    void push_back(T&& item) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
        ++count_;
    }

    // The oldest item, moved out; the queue must not be empty.
    T take_front() {
        // An empty ring would hand out a slot's stale default and wrap its
        // count below zero, after which every size it reports is wrong.
        LUMO_ASSERT_INVARIANT(count_ != 0);
        T item = std::move(slots_[head_]);
        slots_[head_] = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
        return item;
    }

    // Drops every item (what they own goes now); keeps the memory.
    void clear() {
        while (count_ != 0) (void)take_front();
        head_ = 0;
    }

private:
    // Twice the room (16 at first), oldest first from slot 0.
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        for (size_t k = 0; k < count_; ++k) bigger[k] = std::move(slots_[(head_ + k) & (slots_.size() - 1)]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two in size, or empty
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace lumo::queue
