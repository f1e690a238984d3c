// SPDX-License-Identifier: Apache-2.0
#include "queue/event_loop.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumo::queue {

namespace {

// epoll data of the loop's own two descriptors; watches count from 1 up
// and never reach these.
constexpr uint64_t kWakeToken = UINT64_MAX;
constexpr uint64_t kTimerToken = UINT64_MAX - 1;
// Events taken per epoll_wait: more only wait for the next turn.
constexpr int kEventsPerWait = 64;

// The loop whose handler this thread is running now, if any. This and the
// count below are read a few times per message: initial-exec, as the block
// cache's state (block_cache.h), so that the shared library reaches them
// without a call (its thread-local block is static in any case).
thread_local const event_loop* running_loop __attribute__((tls_model("initial-exec"))) = nullptr;
// Looks at the epoll set taken by the loops this thread runs (turn_of_this_thread).
thread_local uint64_t turns_on_this_thread __attribute__((tls_model("initial-exec"))) = 0;

// Marks the calling thread as running `loop` for as long as it lives.
class running_scope {
public:
    explicit running_scope(const event_loop* loop) : outer_(running_loop) { running_loop = loop; }
    ~running_scope() { running_loop = outer_; }
    running_scope(const running_scope&) = delete;
    running_scope& operator=(const running_scope&) = delete;

private:
    const event_loop* outer_;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "lumo: cannot make an event loop: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void add_level_triggered(int epoll_fd, int fd, uint64_t token) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
}

void drain_counter(int fd) {
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// Milliseconds from now until `deadline`, rounded up so that a wait never
// returns before it; bounded, as epoll_wait takes an int.
int timeout_until(const event_loop::clock::time_point& deadline) {
    const auto left = deadline - event_loop::clock::now();
    if (left <= event_loop::clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 24 * 3600 * 1000));
}

}  // namespace

event_loop::event_loop() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) fail("epoll_create1");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) fail("eventfd");
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) fail("timerfd_create");
    add_level_triggered(epoll_fd_, wake_fd_, kWakeToken);
    add_level_triggered(epoll_fd_, timer_fd_, kTimerToken);
}

event_loop::~event_loop() {
    // What the handlers own (sockets among them) goes before the set.
    ready_.clear();
    watches_.clear();
    timers_.clear();
    posted_.clear();
    ::close(timer_fd_);
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

bool event_loop::running_in_this_thread() const { return running_loop == this; }

void event_loop::post(task work) {
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        posted_.push_back(std::move(work));
        has_posted_.store(true, std::memory_order_seq_cst);
    }
    // The loop looks at posted_ before it waits again; only a loop that may
    // be waiting (or an application's loop watching the descriptor) needs
    // the eventfd. A run that starts after the check below sees has_posted_
    // (both sequentially consistent: one of the two sees the other).
    if (running_in_this_thread()) return;
    if (!shared_.load(std::memory_order_seq_cst) && runs_.load(std::memory_order_seq_cst) == 0) return;
    wake();
}

int event_loop::share_fd() {
    if (!shared_.exchange(true, std::memory_order_seq_cst) && has_posted_.load(std::memory_order_seq_cst)) {
        // Posted before: it is work the application's loop must see.
        wake();
    }
    return epoll_fd_;
}

void event_loop::wake() {
    if (woken_.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which the loop's read prevents.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

uint64_t event_loop::watch(int fd, io_handler handler) {
    uint32_t slot;
    if (!free_watches_.empty()) {
        slot = free_watches_.back();
        free_watches_.pop_back();
    } else {
        slot = static_cast<uint32_t>(watches_.size());
        watches_.push_back(std::make_unique<watched>());
    }
    watched& entry = *watches_[slot];
    // Never 0 (0 is the failure), never the wake or timer tokens (whose
    // high half is all ones).
    entry.generation = entry.generation + 1 >= UINT32_MAX ? 1 : entry.generation + 1;
    const uint64_t id = uint64_t{entry.generation} << 32 | slot;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        free_watches_.push_back(slot);
        return 0;
    }
    entry.fd = fd;
    entry.events = event.events;
    entry.handler = std::move(handler);
    entry.live = true;
    return id;
}

event_loop::watched* event_loop::find_watch(uint64_t id) {
    const auto slot = static_cast<uint32_t>(id);
    if (slot >= watches_.size()) return nullptr;
    watched* entry = watches_[slot].get();
    if (!entry->live || entry->generation != static_cast<uint32_t>(id >> 32)) return nullptr;
    return entry;
}

void event_loop::free_watch(uint32_t slot) {
    watched& entry = *watches_[slot];
    entry.live = false;
    entry.fd = -1;
    entry.handler = nullptr;
    free_watches_.push_back(slot);
}

bool event_loop::want_writable(uint64_t watch_id, bool wanted) {
    watched* found = find_watch(watch_id);
    if (found == nullptr) return false;
    watched& entry = *found;
    const uint32_t events = wanted ? (entry.events | EPOLLOUT) : (entry.events & ~static_cast<uint32_t>(EPOLLOUT));
    if (events == entry.events) return true;
    epoll_event event{};
    event.events = events;
    event.data.u64 = watch_id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.fd, &event) != 0) return false;
    entry.events = events;
    return true;
}

void event_loop::unwatch(uint64_t watch_id) {
    watched* found = find_watch(watch_id);
    if (found == nullptr) return;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->fd, nullptr);
    found->live = false;
    // Its handler may be running now (it unwatches itself): the slot, and
    // the handler with it, go once the call returns (run_item).
    if (found->running == 0) free_watch(static_cast<uint32_t>(watch_id));
}

event_loop::timer_id event_loop::add_timer(clock::time_point at, task work) {
    timer_id id{at, next_timer_++};
    timers_.emplace(std::make_pair(at, id.serial), std::move(work));
    if (!timer_armed_ || at < armed_for_) arm_timerfd(timers_.begin());
    return id;
}

void event_loop::cancel_timer(timer_id& id) {
    if (!id) return;
    const auto found = timers_.find(std::make_pair(id.at, id.serial));
    id = timer_id{};
    if (found == timers_.end()) return;
    const bool was_first = found == timers_.begin();
    timers_.erase(found);
    // No wake-up for a timer nobody waits for any more. (The next may be
    // due and taken already: it is taken again, then dropped as spent.)
    if (was_first) arm_timerfd(timers_.begin());
}

void event_loop::arm_timerfd(timer_map::const_iterator first) {
    itimerspec deadline{};
    timer_armed_ = first != timers_.end();
    if (timer_armed_) {
        armed_for_ = first->first.first;
        const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(armed_for_.time_since_epoch());
        // 0 would disarm it.
        const long long ns = std::max<long long>(since_epoch.count(), 1);
        deadline.it_value.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        deadline.it_value.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    (void)::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

void event_loop::take_posted() {
    if (!has_posted_.load(std::memory_order_seq_cst)) return;
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        taking_.swap(posted_);
        has_posted_.store(false, std::memory_order_relaxed);
    }
    for (task& work : taking_) {
        ready_item item;
        item.work = std::move(work);
        ready_.push_back(std::move(item));
    }
    taking_.clear();
}

void event_loop::take_due_timers(clock::time_point now) {
    for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now; ++it) {
        ready_item item;
        item.what = ready_item::kind::timer;
        item.at = it->first.first;
        item.id = it->first.second;
        ready_.push_back(std::move(item));
    }
}

uint64_t event_loop::turn_of_this_thread() { return running_loop != nullptr ? turns_on_this_thread : 0; }

uint64_t event_loop::looks_of_this_thread() { return turns_on_this_thread; }

void event_loop::take_events(int timeout_ms) {
    ++turns_on_this_thread;
    // Posted closures, and no look at the set since the last ones: they go
    // first, with no system call.
    if (has_posted_.load(std::memory_order_seq_cst) && !took_posted_only_) {
        take_posted();
        took_posted_only_ = true;
        return;
    }
    took_posted_only_ = false;
    epoll_event events[kEventsPerWait];
    int count = ::epoll_wait(epoll_fd_, events, kEventsPerWait, timeout_ms);
    if (count < 0) count = 0;  // EINTR: a signal; the caller looks again
    bool timers_due = false;
    for (int i = 0; i < count; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == kWakeToken) {
            // Read first, then lower the flag: a post between the two finds
            // the flag up and skips its write, but its closure is already in
            // posted_, which take_posted looks at next.
            drain_counter(wake_fd_);
            woken_.store(false, std::memory_order_release);
        } else if (token == kTimerToken) {
            drain_counter(timer_fd_);
            timer_armed_ = false;
            timers_due = true;
        }
    }
    // Closures posted before this look run before the events it found, and
    // what those closures post runs after them: each turn is one look.
    take_posted();
    for (int i = 0; i < count; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == kWakeToken || token == kTimerToken) continue;
        ready_item item;
        item.what = ready_item::kind::io;
        item.id = token;
        item.events = events[i].events;
        ready_.push_back(std::move(item));
    }
    if (timers_due) {
        const clock::time_point now = clock::now();
        take_due_timers(now);
        // Every timer due by now is taken; the timerfd waits for the next.
        arm_timerfd(timers_.upper_bound(std::make_pair(now, UINT64_MAX)));
    }
}

bool event_loop::run_item(ready_item& item) {
    switch (item.what) {
        case ready_item::kind::posted:
            item.work();
            return true;
        case ready_item::kind::io: {
            watched* entry = find_watch(item.id);
            if (entry == nullptr) return false;
            // The handler may unwatch itself, or run the loop again: its
            // slot stays until the last call returns.
            ++entry->running;
            entry->handler(item.events);
            if (--entry->running == 0 && !entry->live) free_watch(static_cast<uint32_t>(item.id));
            return true;
        }
        case ready_item::kind::timer: {
            const auto found = timers_.find(std::make_pair(item.at, item.id));
            if (found == timers_.end()) return false;
            task work = std::move(found->second);
            timers_.erase(found);
            work();
            return true;
        }
    }
    return false;
}

bool event_loop::has_ready_work() { return !ready_.empty() || has_posted_.load(std::memory_order_seq_cst); }

size_t event_loop::run_one(const clock::time_point* deadline) {
    running_scope scope(this);
    run_count counted(*this);
    for (;;) {
        while (!ready_.empty()) {
            ready_item item = ready_.take_front();
            if (run_item(item)) return 1;
        }
        int timeout = -1;
        if (has_posted_.load(std::memory_order_seq_cst)) {
            timeout = 0;
        } else if (deadline != nullptr) {
            timeout = timeout_until(*deadline);
        }
        take_events(timeout);
        // Nothing yet (a wake-up for a stop, a timer cancelled meanwhile):
        // wait on, unless the time is up.
        if (ready_.empty() && deadline != nullptr && clock::now() >= *deadline) return 0;
    }
}

void event_loop::run(const std::atomic<bool>& stop) {
    running_scope scope(this);
    run_count counted(*this);
    while (!stop.load(std::memory_order_acquire)) {
        if (ready_.empty()) take_events(has_posted_.load(std::memory_order_seq_cst) ? 0 : -1);
        while (!ready_.empty() && !stop.load(std::memory_order_acquire)) {
            ready_item item = ready_.take_front();
            run_item(item);
        }
    }
}

}  // namespace lumo::queue
