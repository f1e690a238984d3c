// SPDX-License-Identifier: Apache-2.0
// Signals delivered as closures on a queue.
//
// The signals are blocked in every thread and taken by one thread with
// sigwait, which posts the handler to the queue: the handler runs as
// ordinary code on that queue, with none of the limits of a signal handler.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "lumo/lumo.h"

namespace velk::agent {

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread. Call it first in
// main, before any thread starts, so that every thread inherits the mask
// and none of them is killed by those signals' default action.
void block_agent_signals();

class signal_watch {
public:
    // `on_signal` runs on `queue`, once per signal taken, with its number;
    // never on the calling thread, never before this constructor returns.
    // Signals that arrive while the queue is not running wait for it to run.
    signal_watch(lumo_queue_t queue, std::function<void(int)> on_signal);
    // Stops taking signals and joins the thread. Closures already posted
    // still run if the queue runs again.
    ~signal_watch();

    signal_watch(const signal_watch&) = delete;
    signal_watch& operator=(const signal_watch&) = delete;

private:
    void run();

    lumo_queue_t queue_;
    std::function<void(int)> on_signal_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velk::agent
