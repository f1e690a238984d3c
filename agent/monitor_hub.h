// SPDX-License-Identifier: Apache-2.0
// The agent's monitors: clients that asked to see every request and its
// answer (velkctl monitor).
//
// A monitor pulls: each of its monitor requests is answered with the events
// since the last answer, by the hub's courier thread, at most once per
// kPaceMs and with at most kBatchEvents events. Between two answers its
// events wait in a queue of its own, bounded in events and in bytes (a
// share of the agent's memory budget): a monitor that falls behind (or
// stops reading) loses the newest events and is told how many. At most
// kMostMonitors are attached at once; one more is refused. So the work
// and the memory monitors cost the agent are bounded whatever the traffic
// and however many ask, and nothing they do slows the agent's loops or
// another client. With no monitor attached, a request costs one relaxed
// atomic load here.
//
// Threads: publish, poll and detach run on whichever loop serves the
// client; the courier is a thread of the hub's own, started with the first
// monitor and joined when the hub goes. Every member may be called from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_memory_budget.h"
#include "lumo/lumo_ref.h"
#include "monitor_event.h"

namespace velk::agent {

class monitor_hub {
public:
    // Events a monitor's queue holds: several answers' worth, for a reader
    // that prints them, and a bound on the memory a stalled monitor can make
    // the agent keep (a few hundred bytes each).
    static constexpr size_t kQueueEvents = 4096;
    // Events in one answer: bounds its size well within a message's limit.
    static constexpr size_t kBatchEvents = 256;
    // The least time between two answers to one monitor: at most
    // kBatchEvents per kPaceMs (6,400 events a second, more than anyone
    // reads) cost the agent's courier work, which on an agent confined to
    // one processor comes out of its answers' time; a monitor stays live to
    // within that.
    static constexpr int kPaceMs = 40;
    // Monitors attached at once. A view for a person debugging: one or two
    // in a session. Each copies every event (the time of every answer grows
    // with their number), so a crowd of them is refused.
    static constexpr size_t kMostMonitors = 16;
    // What all monitors' queues may hold together: this part of the memory
    // budget, split evenly between kMostMonitors, so that the clients'
    // unsent replies keep the rest and one stalled monitor cannot take the
    // others' room. At the default budget, 1 MiB each: some 3,000 events
    // of the usual size.
    static constexpr uint64_t kBudgetPart = 4;

    // Monitors' queues count into `budget`, which must outlive the hub.
    explicit monitor_hub(lumo_memory_budget_t budget);
    // Stops the courier; held requests go unanswered (the clients close).
    ~monitor_hub();
    monitor_hub(const monitor_hub&) = delete;
    monitor_hub& operator=(const monitor_hub&) = delete;

    // Whether any monitor is attached: the one check on every request.
    bool any() const { return attached_.load(std::memory_order_relaxed) != 0; }
    size_t attached() const { return static_cast<size_t>(attached_.load(std::memory_order_relaxed)); }

    // Copies the event of `outcome` to every monitor's queue, or counts it
    // dropped there. `came` is when the request came (steady clock),
    // `micros` its time to answer.
    void publish(const request_outcome& outcome, int32_t pid, std::chrono::steady_clock::time_point came,
                 uint64_t micros);

    // A monitor request from `client`, with its reply (made from it, not
    // yet filled). The first attaches the client and is answered at once
    // (an empty batch: the monitor is on), or, with kMostMonitors attached
    // already, is refused with the reason under the refusal key; each
    // later one is held for the courier. A request while another is held
    // answers the held one empty.
    void poll(lumo_connection_t client, lumo_ref reply);

    // The client went away: its monitor, if any, goes.
    void detach(lumo_connection_t client);

private:
    using share_handle = std::unique_ptr<lumo_memory_share, void (*)(lumo_memory_share_t)>;
    struct monitor {
        explicit monitor(share_handle budget_share) : share(std::move(budget_share)) {}
        std::mutex lock;
        lumo_ref connection;              // guarded by lock; empty once detached
        std::deque<monitor_event> queue;  // guarded by lock
        // What the queue's events hold, taken from the budget; the share
        // itself goes with the monitor.
        share_handle share;
        uint64_t dropped = 0;             // guarded by lock; since the last answer
        lumo_ref held;                    // guarded by lock; a reply waiting for events
    };
    using monitor_list = std::vector<std::shared_ptr<monitor>>;

    // The monitors as the calling thread last saw them, renewed (under the
    // lock) only after an attach or detach: publishing takes no hub lock.
    const monitor_list& snapshot();
    std::shared_ptr<monitor> find(lumo_connection_t client);
    // Wakes the courier: a monitor has a held request and events.
    void wake();
    void courier_loop();
    // Answers `m`'s held request with what waits, if both are there.
    static void deliver(monitor& m);
    static void fill_reply(lumo_object_t reply, const std::vector<monitor_event>& events, uint64_t dropped);

    // Refuses a monitor past kMostMonitors: `reply` says why.
    static void refuse(lumo_connection_t client, lumo_object_t reply);

    lumo_memory_budget_t const budget_;  // borrowed; outlives the hub
    const uint64_t share_bytes_;          // each monitor's part of it

    std::mutex monitors_lock_;
    monitor_list monitors_;                // guarded by monitors_lock_
    std::atomic<uint64_t> generation_{0};  // changes with monitors_ (unique across hubs)
    std::atomic<int32_t> attached_{0};

    std::mutex courier_lock_;
    std::condition_variable courier_wake_;
    bool work_ = false;      // guarded by courier_lock_
    bool stopping_ = false;  // guarded by courier_lock_
    std::atomic<bool> work_flag_{false};  // a lock-free peek at work_, to spare the lock
    std::thread courier_;    // started under monitors_lock_ with the first monitor
};

}  // namespace velk::agent
