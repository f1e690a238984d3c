// SPDX-License-Identifier: Apache-2.0
// What a connection keeps for the replies it waits for: the pending handlers
// by serial, the one timer of the reply timeout, and the serials that timed
// out (so that their late replies are dropped rather than taken for a peer's
// lie).
//
// The timeout is the same for every request of a connection, so deadlines
// come in serial order and one timer, armed for the earliest, serves them
// all. Not thread-safe: the connection's loop owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "queue/event_loop.h"
#include "service/pending_replies.h"

namespace lumo::service {

class reply_table {
public:
    using clock = pending_replies::clock;

    // `timeout_ms` 0: requests wait for ever.
    explicit reply_table(uint64_t timeout_ms) : timeout_ms_(timeout_ms) {}

    // Registers `serial` (never 0, never registered before), with a deadline
    // when the timeout is on.
    // The handler is moved straight into the table.
    void add(uint64_t serial, lumo_queue_t queue, lumo_reply_callback&& handler);
    bool contains(uint64_t serial) const { return pending_.contains(serial); }
    // Takes out the entry of `serial`; false when there is none.
    bool take(uint64_t serial, pending_reply& out) { return pending_.take(serial, out); }
    // The same, the handler moved straight into `handler`.
    bool take(uint64_t serial, lumo_queue_t& queue, lumo_reply_callback& handler) {
        return pending_.take(serial, queue, handler);
    }
    // Whether an answer to `serial`, which has no entry, came after its
    // request timed out (and is dropped) rather than being the peer's lie.
    // `next_serial` is the next serial the connection will give.
    bool tolerates_late(uint64_t serial, uint64_t next_serial);

    // Arms the timer on `loop` for the earliest deadline, unless it is armed
    // already or there is none; `on_due` then runs on the loop.
    void arm_timer(lumo::queue::event_loop& loop, std::function<void()> on_due);
    // The timer has fired: it is spent.
    void timer_fired() { timer_ = {}; }
    // Takes out, oldest first, every request past its deadline, remembering
    // each as timed out and calling `on_expired(serial, entry)`.
    template <class F>
    void expire_due(F&& on_expired);

    // Takes out every entry, oldest first, and cancels the timer.
    std::vector<std::pair<uint64_t, pending_reply>> take_all(lumo::queue::event_loop& loop);

private:
    void remember_timed_out(uint64_t serial);

    const uint64_t timeout_ms_;
    pending_replies pending_;
    lumo::queue::event_loop::timer_id timer_;
    // Bounded: past the bound the oldest go and every serial up to floor_ is
    // tolerated.
    std::set<uint64_t> timed_out_;
    uint64_t floor_ = 0;
};

template <class F>
void reply_table::expire_due(F&& on_expired) {
    pending_.expire(clock::now(), [&](uint64_t serial, pending_reply& entry) {
        remember_timed_out(serial);
        on_expired(serial, entry);
    });
}

}  // namespace lumo::service
