// SPDX-License-Identifier: Apache-2.0
// The queue behind a lumo_queue_t: one Asio io_context. Socket work of the
// connections that use a queue runs on it too, so a queue is also an event
// loop. The main queue is run by the application; the worker queues
// (worker_queues.h), each run by a thread of its own, serve a listener's
// clients.
//
// Work reaches a queue's context in two ways only: asio operations started
// on the loop (inside a run of the queue), and closures given to post()
// below from anywhere. An application that drives the main queue from its
// own loop (lumo_main_queue_get_fd) is woken by post() for the second kind;
// asio::post on context_of() from off the loop would not wake it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <thread>
#include <utility>

#include "lumo/lumo.h"

namespace lumo::queue {

// The eventfd that tells an application's loop that closures were posted
// to the queue while it was not running. Off (and free) until the
// application asks for the queue's descriptor.
class post_signal {
public:
    // Starts signalling through `eventfd` (non-blocking), from now on.
    void arm(int eventfd);
    bool armed() const { return eventfd_.load(std::memory_order_acquire) >= 0; }
    // Makes the eventfd readable; one write however many posts come before
    // the next take(). Any thread.
    void raise();
    // Consumes the signal. Called before the queue is looked at, so that a
    // post that the look misses raises it again.
    void take();

private:
    std::atomic<int> eventfd_{-1};
    std::atomic<bool> raised_{false};
};

}  // namespace lumo::queue

struct lumo_queue {
    // Concurrency hint 1: one thread runs the loop; posting from others
    // stays safe.
    asio::io_context context{1};
    // Keeps run() from returning when nothing is pending: the loop lives as
    // long as the process.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
    // Raised by closures posted from off the loop, for an application loop
    // that polls the queue's descriptor.
    lumo::queue::post_signal posted;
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
    // Posted from the loop, it runs before the loop's turn ends (the calls
    // that run the queue raise the signal themselves when they leave work
    // behind); from anywhere else it must wake an application's loop.
    if (queue->posted.armed() && !on_loop_thread(queue)) queue->posted.raise();
}

}  // namespace lumo::queue
