// SPDX-License-Identifier: Apache-2.0
#include "service/reply_table.h"

#include <algorithm>
#include <chrono>

namespace lumo::service {

namespace {

// Timed-out serials remembered one by one; older ones are covered by the
// floor.
constexpr size_t kRememberedTimeouts = 4096;

}  // namespace

void reply_table::add(uint64_t serial, lumo_queue_t queue, lumo_reply_callback&& handler) {
    // Read once per request: with 0 the entry goes in without a deadline, so nothing here ever
    // expires it.
    if (timeout_ms_ == 0) {
        pending_.add(serial, queue, std::move(handler));
        return;
    }
    pending_.add(serial, queue, std::move(handler), clock::now() + std::chrono::milliseconds(timeout_ms_));
}

// Changes the table as well as asking it: a remembered serial is erased by the answer it excuses,
// so a second answer to it passes only if the floor covers it.
bool reply_table::tolerates_late(uint64_t serial, uint64_t next_serial) {
    // A serial not given out yet cannot have timed out, so this comes before the other two tests.
    if (serial >= next_serial) return false;
    if (timed_out_.erase(serial) != 0) return true;
    return serial <= floor_;
}

void reply_table::arm_timer(lumo::queue::event_loop& loop, std::function<void()> on_due) {
    clock::time_point next;
    if (timer_ || !pending_.next_deadline(next)) return;
    timer_ = loop.add_timer(next, std::move(on_due));
}

std::vector<std::pair<uint64_t, pending_reply>> reply_table::take_all(lumo::queue::event_loop& loop) {
    loop.cancel_timer(timer_);
    return pending_.take_all();
}

void reply_table::remember_timed_out(uint64_t serial) {
    timed_out_.insert(serial);
    if (timed_out_.size() > kRememberedTimeouts) {
        // Serials 1 to 4097 timing out leave 1 as the floor and 2 to 4097 in the set; max keeps
        // the floor from moving back.
        floor_ = std::max(floor_, *timed_out_.begin());
        timed_out_.erase(timed_out_.begin());
    }
}

}  // namespace lumo::service
