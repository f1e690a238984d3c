// SPDX-License-Identifier: Apache-2.0
// The requests of one connection that wait for their replies, by serial.
//
// One request in flight costs no allocation: entries live in one flat
// open-addressed table that only grows (to twice the most ever pending) and
// the deadlines in a ring of the same kind, so a steady stream of requests
// reuses the same memory. Not thread-safe: the connection's loop owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"

namespace lumo::service {

struct pending_reply {
    pending_reply() = default;
    // `handler`: a lumo_reply_callback, or anything one is made from.
    template <class F>
    pending_reply(lumo_queue_t queue, F&& handler) : queue(queue), handler(std::forward<F>(handler)) {}

    lumo_queue_t queue = nullptr;
    // May be empty: the reply is expected and dropped. Kept in place (no
    // heap call) when its closure fits lumo_reply_callback's storage.
    lumo_reply_callback handler;
};

class pending_replies {
public:
    using clock = std::chrono::steady_clock;

    // Registers `serial` (never 0, never registered before). With a
    // deadline, expire() takes it once the deadline passes; deadlines must
    // come in serial order (one timeout for every request).
    void add(uint64_t serial, pending_reply&& entry);
    void add(uint64_t serial, pending_reply&& entry, clock::time_point deadline);

    bool contains(uint64_t serial) const { return find(serial) != slots_.size(); }
    // Takes out the entry of `serial`; false when there is none.
    bool take(uint64_t serial, pending_reply& out);

    // Takes out, oldest first, every entry whose deadline is at or before
    // `now`, calling `on_expired(serial, entry)` for each.
    template <class F>
    void expire(clock::time_point now, F&& on_expired);
    // The earliest deadline still to come; false when none is left.
    bool next_deadline(clock::time_point& out);

    // Takes out every entry, oldest serial first.
    std::vector<std::pair<uint64_t, pending_reply>> take_all();

    size_t size() const { return used_; }
    bool empty() const { return used_ == 0; }

private:
    struct slot {
        uint64_t serial = 0;  // 0: free
        pending_reply entry;
    };
    struct deadline {
        uint64_t serial;
        clock::time_point at;
    };

    size_t home_of(uint64_t serial) const;
    size_t find(uint64_t serial) const;  // index, or slots_.size()
    void erase_at(size_t index);
    void grow();
    // Drops deadlines whose entries are gone (answered in time).
    void skip_answered_deadlines();

    std::vector<slot> slots_;  // power of two, at most half full
    size_t used_ = 0;
    // Ring of deadlines in serial order: [deadline_head_, +deadline_count_).
    std::vector<deadline> deadlines_;
    size_t deadline_head_ = 0;
    size_t deadline_count_ = 0;
};

template <class F>
void pending_replies::expire(clock::time_point now, F&& on_expired) {
    while (deadline_count_ != 0) {
        const deadline& first = deadlines_[deadline_head_];
        if (first.at > now) break;
        const uint64_t serial = first.serial;
        deadline_head_ = (deadline_head_ + 1) & (deadlines_.size() - 1);
        --deadline_count_;
        pending_reply entry;
        if (take(serial, entry)) on_expired(serial, entry);
    }
}

}  // namespace lumo::service
