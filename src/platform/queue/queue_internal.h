// SPDX-License-Identifier: Apache-2.0
// The queue behind a lumo_queue_t: one event loop of our own (event_loop.h).
// Socket work of the connections that use a queue runs on it too, so a
// queue is also an event loop. The main queue is run by the application;
// the worker queues (worker_queues.h), each run by a thread of its own,
// serve a listener's clients.
//
// Work reaches a queue in three ways: closures given to post() below from
// anywhere, descriptors watched on the loop, and the loop's timers (these
// two only from the loop's thread, or while no thread runs it).
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include "lumo/lumo.h"
#include "queue/event_loop.h"

struct lumo_queue {
    lumo::queue::event_loop loop;
    // The thread that runs the loop (the last to enter one of the run
    // calls); unset until then. Loop-only state belongs to it even between
    // runs, which running_in_this_thread cannot tell.
    std::atomic<std::thread::id> runner{};
};

namespace lumo::queue {

inline event_loop& loop_of(lumo_queue_t queue) { return queue->loop; }

// True when the calling thread is the one running `queue` right now, so that
// state owned by the loop may be touched directly.
inline bool on_loop_thread(lumo_queue_t queue) { return queue->loop.running_in_this_thread(); }

// Called by each call that runs the loop, as it starts.
inline void note_runner(lumo_queue_t queue) {
    queue->runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// True when the calling thread is the one that runs `queue` (inside a run
// or between runs), or nothing has run it yet.
inline bool on_runner_thread(lumo_queue_t queue) {
    const std::thread::id runner = queue->runner.load(std::memory_order_relaxed);
    return runner == std::thread::id() || runner == std::this_thread::get_id() || on_loop_thread(queue);
}

// Runs `work` later on `queue`; never inside this call. `work` may be
// move-only. Posted from anywhere but the loop itself, it also makes the
// queue's descriptor readable, for an application's loop that watches it.
template <class Work>
inline void post(lumo_queue_t queue, Work&& work) {
    queue->loop.post(task(std::forward<Work>(work)));
}

}  // namespace lumo::queue
