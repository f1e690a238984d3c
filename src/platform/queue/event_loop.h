// SPDX-License-Identifier: Apache-2.0
// The event loop under every queue: one epoll set of our own, whose
// descriptor is the one an application's loop watches for the main queue.
//
// The set holds, for its whole life:
//   - an eventfd that closures posted from off the loop raise (one write per
//     wake-up, however many posts come before the loop takes them);
//   - one timerfd, armed to the earliest deadline of the loop's timers (and
//     disarmed when there is none, so an idle loop never wakes);
//   - the sockets watched on it, each added once, edge-triggered, for
//     reading; writability is asked for only while a write is held back.
// So the descriptor is readable exactly when the loop has work, and the
// loop makes no system call per wait besides epoll_wait itself.
//
// Threads: post, wake and running_in_this_thread from any thread; every
// other call on the thread that runs the loop, or while no thread runs it.
// One thread runs the loop at a time. Handlers run one at a time, in the
// order their events were taken, never inside the call that caused them.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "queue/ring_queue.h"
#include "queue/task.h"

namespace lumo::queue {

class event_loop {
public:
    using clock = std::chrono::steady_clock;
    // Receives the epoll events of a watched descriptor (EPOLLIN, EPOLLOUT,
    // EPOLLRDHUP, EPOLLHUP, EPOLLERR).
    using io_handler = std::function<void(uint32_t events)>;

    // A timer, for cancelling it; {} is none.
    struct timer_id {
        clock::time_point at{};
        uint64_t serial = 0;
        explicit operator bool() const { return serial != 0; }
    };

    // Aborts when the system gives no epoll set, eventfd or timerfd: a queue
    // without them could never run anything.
    event_loop();
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // The epoll set, for an application's loop to watch: readable while
    // work is ready. From this call on, every post from off the loop raises
    // the eventfd, even while no thread runs the loop.
    int share_fd();

    // Any thread. `work` runs later on the loop, in the order posted.
    void post(task work);
    // Any thread. Makes the loop's descriptor readable (a waiting run
    // returns to look at its stop condition).
    void wake();
    // Any thread. Whether the calling thread is inside a run of this loop.
    bool running_in_this_thread() const;
    // Any thread. A count of the looks for work (each wake-up) of the loops
    // the calling thread runs: the same for all the handlers one look
    // brings, different for the next; 0 outside a run.
    static uint64_t turn_of_this_thread();
    // The same count inside a run or between runs: it changes only with a
    // look, so a caller between two runs can tell whether one looked.
    static uint64_t looks_of_this_thread();

    // Watches `fd` (non-blocking, owned by the caller, who unwatches it
    // before closing it) for reading, edge-triggered: `handler` hears of
    // each new readiness once, so it reads until the socket would block (or
    // a short read shows it drained). 0 when epoll refuses the descriptor.
    uint64_t watch(int fd, io_handler handler);
    // Asks for (or stops asking for) writability as well: only while a write
    // waits for room, so that the peer's reads wake nobody otherwise.
    bool want_writable(uint64_t watch_id, bool wanted);
    // Stops watching; an event already taken for it is dropped. Safe from
    // inside its own handler.
    void unwatch(uint64_t watch_id);

    // Runs `work` once `at` has passed (on a later turn, never inside this
    // call), unless cancelled first.
    timer_id add_timer(clock::time_point at, task work);
    // Drops the timer if it has not run yet. Safe for {} and spent timers.
    void cancel_timer(timer_id& id);

    // Runs one handler, waiting for one until `deadline` (none: for ever;
    // past: not at all). Returns 1 when one ran, 0 when none did by then.
    size_t run_one(const clock::time_point* deadline);
    // Runs handlers until `stop` is seen set (checked after each handler and
    // at each wake-up).
    void run(const std::atomic<bool>& stop);
    // Whether handlers are ready or posted and not yet run (loop only).
    bool has_ready_work();

private:
    struct ready_item {
        enum class kind : uint8_t { posted, io, timer } what = kind::posted;
        uint32_t events = 0;
        uint64_t id = 0;
        clock::time_point at{};
        task work;
    };
    struct watched {
        int fd = -1;
        uint32_t events = 0;
        io_handler handler;
        // Of the id it is watched under (the id's high half).
        uint32_t generation = 0;
        bool live = false;  // watched, not yet unwatched
        int running = 0;    // calls of its handler under way
    };
    // The watch an id names, or null (unwatched, or its slot reused).
    watched* find_watch(uint64_t id);
    // Gives a slot back: its handler, and what that captured, go now.
    void free_watch(uint32_t slot);

    // Takes what is ready into ready_: waits up to `timeout_ms` (-1 for
    // ever) for the epoll set, then takes posted closures and due timers.
    void take_events(int timeout_ms);
    void take_posted();
    using timer_map = std::map<std::pair<clock::time_point, uint64_t>, task>;
    void take_due_timers(clock::time_point now);
    // Arms the timerfd for `first`, or disarms it for end().
    void arm_timerfd(timer_map::const_iterator first);
    // Runs one item; false when it was dropped (cancelled or unwatched).
    bool run_item(ready_item& item);
    // Counts the calls that run the loop, for post() to know whether anyone
    // may be waiting on the set.
    class run_count {
    public:
        explicit run_count(event_loop& loop) : loop_(loop) { loop_.runs_.fetch_add(1, std::memory_order_seq_cst); }
        ~run_count() { loop_.runs_.fetch_sub(1, std::memory_order_seq_cst); }
        run_count(const run_count&) = delete;
        run_count& operator=(const run_count&) = delete;

    private:
        event_loop& loop_;
    };

    int epoll_fd_ = -1;
    int wake_fd_ = -1;   // eventfd raised by posts from off the loop
    int timer_fd_ = -1;  // timerfd for the earliest timer

    // Posted closures, from any thread.
    std::mutex posted_mutex_;
    std::vector<task> posted_;
    std::atomic<bool> has_posted_{false};
    // Whether wake_fd_ has been written since the loop last read it, so that
    // a burst of posts costs one write.
    std::atomic<bool> woken_{false};
    // Runs under way (on any thread), and whether the set was handed out.
    // With neither, nobody waits on the set: a post needs no eventfd write,
    // as the next run takes posted_ before it waits.
    std::atomic<int> runs_{0};
    std::atomic<bool> shared_{false};

    // ---- loop only ----
    ring_queue<ready_item> ready_;
    std::vector<task> taking_;  // kept for its capacity
    // The last look took posted closures only (no epoll_wait): the next one
    // looks at the set, so that closures that keep posting closures cannot
    // keep the sockets and timers waiting.
    bool took_posted_only_ = false;
    // Watches by id: the id's low half indexes this table, its high half is
    // the slot's generation, so an event is routed without hashing and an
    // event for a descriptor unwatched in the same batch (its slot reused
    // or not) finds no watch and is dropped. A watch unwatched by its own
    // handler keeps its slot until the call returns.
    std::vector<std::unique_ptr<watched>> watches_;
    std::vector<uint32_t> free_watches_;
    timer_map timers_;
    uint64_t next_timer_ = 1;
    // The deadline the timerfd is armed for; {} when disarmed.
    clock::time_point armed_for_{};
    bool timer_armed_ = false;
};

}  // namespace lumo::queue
