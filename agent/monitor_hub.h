// SPDX-License-Identifier: Apache-2.0
// The agent's monitors: clients that asked to see every request and its
// answer (velkctl monitor).
//
// A monitor pulls: each of its monitor requests is answered with the events
// since the last one, or, when there are none yet, held until one comes.
// Between two requests its events wait in a queue of its own, bounded: a
// monitor that falls behind (or stops reading) loses the newest events and
// is told how many, and nothing it does slows the agent or another client.
// With no monitor attached, a request costs one relaxed atomic load here.
//
// Threads: publish and poll run on whichever loop serves the request; the
// held reply is sent from the main queue. Every member may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"
#include "monitor_event.h"

namespace velk::agent {

class monitor_hub {
public:
    // Events a monitor's queue holds: a few seconds of a busy agent for a
    // reader that prints them, and a bound on the memory a stalled monitor
    // can make the agent keep (a few hundred bytes each).
    static constexpr size_t kQueueEvents = 4096;
    // Events in one reply: bounds its size well within a message's limit.
    static constexpr size_t kBatchEvents = 256;

    monitor_hub() = default;
    ~monitor_hub();
    monitor_hub(const monitor_hub&) = delete;
    monitor_hub& operator=(const monitor_hub&) = delete;

    // Whether any monitor is attached: the one check on every request.
    bool any() const { return attached_.load(std::memory_order_relaxed) != 0; }
    size_t attached() const { return static_cast<size_t>(attached_.load(std::memory_order_relaxed)); }

    // Copies `event` to every monitor's queue (or counts it dropped there).
    void publish(const monitor_event& event);

    // A monitor request from `client`, with its reply (made from it, not
    // yet filled). The first attaches the
    // client and is answered at once (an empty batch: the monitor is on);
    // each later one is answered with the events waiting, or held until an
    // event comes. A request while another is held answers the held one
    // empty.
    void poll(lumo_connection_t client, lumo_ref reply);

    // The client went away: its monitor, if any, goes.
    void detach(lumo_connection_t client);

private:
    struct monitor {
        lumo_ref connection;  // retained while attached
        std::mutex lock;
        std::deque<monitor_event> queue;  // guarded by lock
        uint64_t dropped = 0;             // guarded by lock; since the last reply
        lumo_ref held;                    // guarded by lock; a reply waiting for events
        bool send_posted = false;         // guarded by lock; a send of `held` is on the main queue
    };

    std::shared_ptr<monitor> find(lumo_connection_t client);
    // Moves up to kBatchEvents events and the drop count into `reply`;
    // with m.lock held.
    static void take_batch(monitor& m, std::vector<monitor_event>& events, uint64_t& dropped);
    static void fill_reply(lumo_object_t reply, const std::vector<monitor_event>& events, uint64_t dropped);
    // On the main queue: answers the held request with what waits.
    static void send_held(const std::shared_ptr<monitor>& m);

    mutable std::mutex monitors_lock_;
    std::vector<std::shared_ptr<monitor>> monitors_;  // guarded by monitors_lock_
    std::atomic<int32_t> attached_{0};
};

}  // namespace velk::agent
