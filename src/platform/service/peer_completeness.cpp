// SPDX-License-Identifier: Apache-2.0
#include "service/peer_completeness.h"

#include <utility>

namespace lumo::service {

namespace {

// `at` as steady-clock ticks, never 0 (which incomplete_since() keeps for
// "complete").
int64_t clock_ticks(peer_completeness::clock::time_point at) {
    const int64_t ticks = static_cast<int64_t>(at.time_since_epoch().count());
    return ticks != 0 ? ticks : 1;  // 0 means "complete"
}

}  // namespace

peer_completeness::peer_completeness(uint64_t frame_timeout_ms)
    : frame_timeout_ms_(frame_timeout_ms), incomplete_noted_(clock_ticks(clock::now())) {
    incomplete_since_.store(incomplete_noted_, std::memory_order_relaxed);
}

void peer_completeness::note_hello() {
    hello_received_ = true;
    handshake_seen_.store(true, std::memory_order_relaxed);
}

bool peer_completeness::note_read(bool partial, bool frame_completed) {
    bool begun = false;
    if (!partial) {
        frame_partial_ = false;
    } else if (frame_completed || !frame_partial_) {
        // A new frame has begun: its own deadline starts now.
        frame_partial_ = true;
        partial_since_ = clock::now();
        begun = true;
    }
    int64_t since = 0;
    if (!hello_received_) {
        since = incomplete_noted_;  // still the time it was made
    } else if (frame_partial_) {
        since = clock_ticks(partial_since_);
    }
    if (since != incomplete_noted_) {
        incomplete_noted_ = since;
        incomplete_since_.store(since, std::memory_order_relaxed);
    }
    return begun;
}

void peer_completeness::arm_frame_timer(lumo::queue::event_loop& loop, clock::time_point at,
                                        lumo::queue::task on_due) {
    frame_timer_ = loop.add_timer(at, std::move(on_due));
}

}  // namespace lumo::service
