// SPDX-License-Identifier: Apache-2.0
// Whether a connection's peer is complete: its handshake has come and no
// frame of it is begun and not yet whole. A listener with every place taken
// makes room by closing the client that has been incomplete the longest, so
// it asks each one since when; the connection's loop notes it after each
// read and ends a frame that stays unfinished past its deadline (the frame
// timer, kept here, armed and heard by the connection).
//
// Threads: incomplete_since() and handshake_seen() from any thread (each a
// value of its own, read relaxed: a listener wants a recent one, not an
// order with anything else); everything else on the connection's loop only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "queue/event_loop.h"
#include "queue/task.h"

namespace lumo::service {

class peer_completeness {
public:
    using clock = std::chrono::steady_clock;

    // Incomplete from now, the connection's making, until the handshake has
    // come. `frame_timeout_ms`: how long a frame begun has to come whole;
    // 0: for ever (connection_limits::partial_frame_timeout_ms).
    explicit peer_completeness(uint64_t frame_timeout_ms);

    // Since when (steady-clock ticks) the peer has not been complete: from
    // the connection's making until its handshake has come, and from the
    // first byte of a frame until the frame is whole; 0 while it is
    // complete. Written by the loop at the end of each read. Any thread.
    int64_t incomplete_since() const { return incomplete_since_.load(std::memory_order_relaxed); }
    // hello_received(), for other threads: whether an incomplete connection
    // has yet to send its handshake or has stalled in a frame. Any thread.
    bool handshake_seen() const { return handshake_seen_.load(std::memory_order_relaxed); }

    // Whether the peer's handshake has come. Loop only.
    bool hello_received() const { return hello_received_; }
    // The handshake has come. Loop only.
    void note_hello();
    // After each read: `partial`, whether bytes of a frame begun wait
    // unread; `frame_completed`, whether the read made a frame whole. True
    // when a new frame has begun: its deadline (frame_deadline()) starts
    // now. Loop only.
    bool note_read(bool partial, bool frame_completed);
    // A frame is begun and not whole. Loop only.
    bool frame_partial() const { return frame_partial_; }
    // When the frame begun must be whole. Loop only.
    clock::time_point frame_deadline() const { return partial_since_ + std::chrono::milliseconds(frame_timeout_ms_); }

    // Whether the frame timer is to be armed: frames have a deadline, one
    // is begun, and the timer is not armed already. Loop only.
    bool frame_timer_wanted() const { return frame_timeout_ms_ != 0 && !frame_timer_ && frame_partial_; }
    // Arms the frame timer on `loop` for `at`; `on_due` then runs on the
    // loop, after which timer_fired() says it is spent. Loop only.
    void arm_frame_timer(lumo::queue::event_loop& loop, clock::time_point at, lumo::queue::task on_due);
    void timer_fired() { frame_timer_ = {}; }
    void cancel_frame_timer(lumo::queue::event_loop& loop) { loop.cancel_timer(frame_timer_); }

private:
    const uint64_t frame_timeout_ms_;
    bool hello_received_ = false;
    // A frame begun and not whole (bytes in the connection's read buffer),
    // and since when; the timer checks the deadline that follows from it,
    // so that frames that come whole cost no timer operation.
    bool frame_partial_ = false;
    clock::time_point partial_since_;
    lumo::queue::event_loop::timer_id frame_timer_;
    // The last value stored in incomplete_since_, so that the shared one is
    // written only when it changes.
    int64_t incomplete_noted_ = 0;
    std::atomic<int64_t> incomplete_since_{0};
    std::atomic<bool> handshake_seen_{false};
};

}  // namespace lumo::service
