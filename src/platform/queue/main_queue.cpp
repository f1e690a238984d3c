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

using lumo::queue::event_loop;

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

// A run that returns may leave work behind that its own handlers posted or
// that its last wait took (no eventfd was raised for it, being on the
// loop): an application loop watching the descriptor must still see it.
void after_run(lumo_queue& queue) {
    if (queue.loop.has_ready_work()) queue.loop.wake();
}

// Handlers one dispatch runs at most before it gives the application's loop
// its turn back: large enough that a burst of replies goes in one call,
// small enough that a closure reposting itself cannot starve that loop.
constexpr size_t dispatch_batch = 256;

// Set by lumo_main_queue_stop, taken by lumo_main_queue_run: a stop that
// comes just before run (a signal thread racing start-up) is not lost.
std::atomic<bool> stop_requested{false};

}  // namespace

lumo_queue_t lumo_get_main_queue(void) { return &main_queue(); }

void lumo_queue_async(lumo_queue_t queue, const std::function<void()>& work) {
    if (queue == nullptr || !work) return;
    lumo::queue::post(queue, work);
}

void lumo_queue_async_f(lumo_queue_t queue, void* context, lumo_event_handler_f work) {
    if (queue == nullptr || work == nullptr) return;
    // Two pointers, kept in place by the task: no heap call.
    lumo::queue::post(queue, [context, work] { work(context); });
}

void lumo_main_queue_run(void) {
    lumo_queue& queue = main_queue();
    lumo::queue::note_runner(&queue);
    // Taken here: a stop that came before this run makes it return at once.
    if (!stop_requested.exchange(false)) queue.loop.run(stop_requested);
    stop_requested.store(false);
    after_run(queue);
}

bool lumo_main_queue_run_until(const std::function<bool()>& done, double timeout_seconds) {
    using condition = std::function<bool()>;
    // The run is the C form's; the closure is reached through its context.
    if (!done) return lumo_main_queue_run_until_f(nullptr, nullptr, timeout_seconds);
    return lumo_main_queue_run_until_f(
        const_cast<condition*>(&done), [](void* context) { return (*static_cast<const condition*>(context))(); },
        timeout_seconds);
}

bool lumo_main_queue_run_until_f(void* context, bool (*done)(void* context), double timeout_seconds) {
    using clock = event_loop::clock;
    lumo_queue& queue = main_queue();
    lumo::queue::note_runner(&queue);
    // Bounded so that a huge or infinite limit cannot overflow the clock.
    const double seconds = std::clamp(timeout_seconds, 0.0, 1.0e7);
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    bool result = false;
    // The time is read again only once the loop has looked for work since
    // the last reading: the handlers of one look (a read's replies, the
    // closures posted by then) share their turn, and so their time. A
    // handler that runs long delays the stop by at most its turn.
    uint64_t read_in_turn = lumo::queue::event_loop::looks_of_this_thread();
    for (;;) {
        if (done != nullptr && done(context)) {
            result = true;
            break;
        }
        const uint64_t turn = lumo::queue::event_loop::looks_of_this_thread();
        if (turn != read_in_turn) {
            read_in_turn = turn;
            if (clock::now() >= deadline) break;
        }
        queue.loop.run_one(&deadline);
    }
    after_run(queue);
    return result;
}

size_t lumo_main_queue_drain(void) {
    lumo_queue& queue = main_queue();
    lumo::queue::note_runner(&queue);
    const event_loop::clock::time_point now{};  // long past: no waiting
    size_t ran = 0;
    while (queue.loop.run_one(&now) > 0) ++ran;
    after_run(queue);
    return ran;
}

void lumo_main_queue_stop(void) {
    stop_requested.store(true);
    main_queue().loop.wake();
}

// ---------------------------------------------------------------------------
// The application's own loop
// ---------------------------------------------------------------------------

int lumo_main_queue_get_fd(void) { return main_queue().loop.share_fd(); }

size_t lumo_main_queue_dispatch(void) {
    lumo_queue& queue = main_queue();
    // From inside a closure of the queue: refused, like a nested run.
    if (lumo::queue::on_loop_thread(&queue)) return 0;
    lumo::queue::note_runner(&queue);
    const event_loop::clock::time_point now{};  // long past: no waiting
    size_t ran = 0;
    while (ran < dispatch_batch && queue.loop.run_one(&now) > 0) ++ran;
    // Stopped by the bound, not by running dry: work may remain.
    after_run(queue);
    return ran;
}
