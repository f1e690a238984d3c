// SPDX-License-Identifier: Apache-2.0
// The main queue and the calls that run it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "queue/queue_internal.h"

namespace {

// Holds a value that is built on first use and never destroyed: the main
// queue must outlive every static object that might still post to it or own
// a socket on it while the process exits.
template <class T>
class never_destroyed {
public:
    never_destroyed() { ::new (static_cast<void*>(&value_)) T(); }
    ~never_destroyed() {}
    never_destroyed(const never_destroyed&) = delete;
    never_destroyed& operator=(const never_destroyed&) = delete;
    T& get() { return value_; }

private:
    union {
        T value_;
    };
};

lumo_queue& main_queue() {
    static never_destroyed<lumo_queue> queue;
    return queue.get();
}

// lumo_main_queue_stop stops the context; a later run must start it again.
void restart_if_stopped(asio::io_context& context) {
    if (context.stopped()) context.restart();
}

}  // namespace

lumo_queue_t lumo_get_main_queue(void) { return &main_queue(); }

void lumo_queue_async(lumo_queue_t queue, const std::function<void()>& work) {
    if (queue == nullptr || !work) return;
    lumo::queue::post(queue, work);
}

namespace {
// Set by lumo_main_queue_stop, taken by lumo_main_queue_run: a stop that
// comes just before run (a signal thread racing start-up) is not lost.
std::atomic<bool> stop_requested{false};
}  // namespace

void lumo_main_queue_run(void) {
    lumo::queue::note_runner(&main_queue());
    asio::io_context& context = main_queue().context;
    context.restart();
    // Checked after the restart: a stop between the two leaves the context
    // stopped, so run returns at once.
    if (!stop_requested.exchange(false)) context.run();
    stop_requested.store(false);
}

bool lumo_main_queue_run_until(const std::function<bool()>& done, double timeout_seconds) {
    using clock = std::chrono::steady_clock;
    lumo::queue::note_runner(&main_queue());
    asio::io_context& context = main_queue().context;
    // Bounded so that a huge or infinite limit cannot overflow the clock.
    const double seconds = std::clamp(timeout_seconds, 0.0, 1.0e7);
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        if (done && done()) return true;
        if (clock::now() >= deadline) return false;
        restart_if_stopped(context);
        context.run_one_until(deadline);
    }
}

size_t lumo_main_queue_drain(void) {
    lumo::queue::note_runner(&main_queue());
    asio::io_context& context = main_queue().context;
    restart_if_stopped(context);
    return context.poll();
}

void lumo_main_queue_stop(void) {
    stop_requested.store(true);
    main_queue().context.stop();
}
