// SPDX-License-Identifier: Apache-2.0
// The queue behind a lumo_queue_t: one Asio io_context. Socket work of the
// connections that use a queue runs on it too, so a queue is also an event
// loop. Only the main queue exists today; the struct keeps the door open for
// more.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <thread>
#include <utility>

#include "lumo/lumo.h"

struct lumo_queue {
    // Concurrency hint 1: one thread runs the loop; posting from others
    // stays safe.
    asio::io_context context{1};
    // Keeps run() from returning when nothing is pending: the loop lives as
    // long as the process.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
    // The thread that runs the loop (the last to enter one of the run
    // calls); unset until then. Loop-only state belongs to it even between
    // runs, which running_in_this_thread cannot tell.
    std::atomic<std::thread::id> runner{};
};

namespace lumo::queue {

inline asio::io_context& context_of(lumo_queue_t queue) { return queue->context; }

// True when the calling thread is the one running `queue` right now, so that
// state owned by the loop may be touched directly.
inline bool on_loop_thread(lumo_queue_t queue) { return queue->context.get_executor().running_in_this_thread(); }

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
// move-only.
template <class Work>
inline void post(lumo_queue_t queue, Work&& work) {
    asio::post(queue->context, std::forward<Work>(work));
}

}  // namespace lumo::queue
