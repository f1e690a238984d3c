// SPDX-License-Identifier: Apache-2.0
// The requests of one connection that wait for their replies, by serial.
//
// Serials are given in order and replies mostly come in order, so the table
// is a ring indexed by serial: a request's entry sits at its serial modulo
// the ring's size, found without a search. When a new request needs the slot
// of an older one still waiting (a reply late, or never coming), the ring
// doubles if it is crowded (three quarters full: many in flight at once), up
// to kMaxRingSlots; otherwise, and past that bound, the older entry moves to
// a small ordered fallback, so that one request that is never answered
// cannot make the ring grow. The deadlines sit in a ring of their own, in serial order. A steady
// stream reuses the same memory: one request in flight costs no allocation.
// Not thread-safe: the connection's loop owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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

    // The ring's first size and its bound. A slot is about a hundred
    // bytes: the bound keeps what one burst of requests leaves behind
    // under half a megabyte per connection; requests past it in flight wait
    // in the fallback.
    static constexpr size_t kFirstRingSlots = 64;
    static constexpr size_t kMaxRingSlots = 4096;

    // Registers `serial`: never 0, and larger than every serial registered
    // before (a connection counts them up). With a deadline, expire() takes
    // it once the deadline passes; deadlines must come in serial order (one
    // timeout for every request).
    // The handler is moved straight into its slot.
    void add(uint64_t serial, lumo_queue_t queue, lumo_reply_callback&& handler);
    void add(uint64_t serial, lumo_queue_t queue, lumo_reply_callback&& handler, clock::time_point deadline);
    void add(uint64_t serial, pending_reply&& entry) { add(serial, entry.queue, std::move(entry.handler)); }
    void add(uint64_t serial, pending_reply&& entry, clock::time_point deadline) {
        add(serial, entry.queue, std::move(entry.handler), deadline);
    }

    bool contains(uint64_t serial) const;
    // Takes out the entry of `serial`, its handler moved straight into
    // `handler`; false when there is none.
    bool take(uint64_t serial, lumo_queue_t& queue, lumo_reply_callback& handler);
    bool take(uint64_t serial, pending_reply& out) { return take(serial, out.queue, out.handler); }

    // Takes out, oldest first, every entry whose deadline is at or before
    // `now`, calling `on_expired(serial, entry)` for each.
    template <class F>
    void expire(clock::time_point now, F&& on_expired);
    // The earliest deadline still to come; false when none is left.
    bool next_deadline(clock::time_point& out);

    // Takes out every entry, oldest serial first.
    std::vector<std::pair<uint64_t, pending_reply>> take_all();

    size_t size() const { return in_ring_ + fallback_.size(); }
    bool empty() const { return size() == 0; }
    // The ring's size, and the entries waiting outside it: what a test of
    // the bounds looks at.
    size_t ring_slots() const { return ring_.size(); }
    size_t outside_ring() const { return fallback_.size(); }

private:
    struct slot {
        uint64_t serial = 0;  // 0: free
        pending_reply entry;
    };
    struct deadline {
        uint64_t serial;
        clock::time_point at;
    };

    // The ring slot `serial` maps to (the ring is not empty).
    slot& slot_of(uint64_t serial) { return ring_[serial & (ring_.size() - 1)]; }
    const slot& slot_of(uint64_t serial) const { return ring_[serial & (ring_.size() - 1)]; }
    // Makes room for `serial` in the ring: grows it, or moves the older
    // entry in its slot to the fallback.
    void make_room_for(uint64_t serial);
    void grow();
    // Drops deadlines whose entries are gone (answered in time).
    void skip_answered_deadlines();

    std::vector<slot> ring_;  // a power of two, or empty
    size_t in_ring_ = 0;
    // Entries a newer request displaced from the ring: late or unanswered.
    std::map<uint64_t, pending_reply> fallback_;
    uint64_t last_serial_ = 0;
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
