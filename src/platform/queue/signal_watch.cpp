// SPDX-License-Identifier: Apache-2.0
// Signal watches through the queue's loop. The process's signal handler only
// marks the signal taken in each watch that wants it and raises that watch's
// eventfd; the loop reads the eventfd and runs the handlers as ordinary code
// on the queue.
//
// Why not a signalfd: it sees only signals blocked in every thread of the
// process, and the platform does not own the application's threads (one
// started before the watch, with the signal unblocked, would take the
// default action instead). A handler works whichever thread the kernel picks.
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "log/platform_log.h"
#include "lumo/lumo_signal_watch.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"

namespace {

// Watches alive at once: a daemon has one or two; each costs a slot the
// signal handler looks at.
constexpr size_t kWatchSlots = 32;
// Signal numbers 1..64 (Linux's, real-time ones included).
constexpr int kHighestSignal = 64;

// What the signal handler sees of one watch. Slots are never freed: a
// handler still running for a destroyed watch writes to an eventfd that no
// other file has taken since (it stays open for the next watch of the slot).
struct watch_slot {
    std::atomic<bool> in_use{false};
    std::atomic<uint32_t> wanted[2] = {0, 0};  // bit (n - 1) % 32 of word (n - 1) / 32
    std::atomic<uint32_t> taken[2] = {0, 0};
    std::atomic<int> eventfd{-1};
};

watch_slot slots[kWatchSlots];

// Guards the claiming of slots and the count of watches of each signal.
std::mutex registry_mutex;
int watches_of[kHighestSignal + 1];

void on_signal(int number) {
    const int saved_errno = errno;
    const size_t word = static_cast<size_t>(number - 1) / 32;
    const uint32_t bit = 1u << ((number - 1) % 32);
    for (watch_slot& slot : slots) {
        if (!slot.in_use.load(std::memory_order_acquire)) continue;
        if ((slot.wanted[word].load(std::memory_order_acquire) & bit) == 0) continue;
        slot.taken[word].fetch_or(bit, std::memory_order_acq_rel);
        const uint64_t one = 1;
        (void)!::write(slot.eventfd.load(std::memory_order_acquire), &one, sizeof one);
    }
    errno = saved_errno;
}

bool install(int number, std::string& why) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(number, &action, nullptr) == 0) return true;
    why = std::strerror(errno);
    return false;
}

void restore_default(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(number, &action, nullptr);
}

// Shared with the loop's watch of the eventfd, which may still hold it for
// a moment after the watch itself is gone.
struct watch_state {
    lumo_queue_t queue = nullptr;
    lumo_signal_handler_t handler;
    size_t slot = 0;
    std::vector<int> signals;
    uint64_t watch_id = 0;  // loop only
    // Set by destroy (on the queue's thread, or while none runs it); read
    // there by the handler's turns.
    std::atomic<bool> stopped{false};

    // On the loop: the signals taken since the last look, lowest first.
    void on_readable() {
        watch_slot& s = slots[slot];
        uint64_t count = 0;
        // Read first, then take the marks: a signal in between raises the
        // eventfd again, and its mark is taken now or on that wake-up.
        while (::read(s.eventfd.load(std::memory_order_relaxed), &count, sizeof count) < 0 && errno == EINTR) {
        }
        for (size_t word = 0; word < 2; ++word) {
            uint32_t marks = s.taken[word].exchange(0, std::memory_order_acq_rel);
            for (int bit = 0; marks != 0; ++bit, marks >>= 1) {
                // A handler before this one may have destroyed the watch.
                if ((marks & 1) == 0 || stopped.load(std::memory_order_acquire)) continue;
                if (handler) handler(static_cast<int>(word * 32) + bit + 1);
            }
        }
    }
};

// Undoes a claim: the signals no watch takes any more get their default
// action back. Under registry_mutex.
void release_slot(const watch_state& state, size_t installed) {
    watch_slot& s = slots[state.slot];
    s.wanted[0].store(0, std::memory_order_release);
    s.wanted[1].store(0, std::memory_order_release);
    s.in_use.store(false, std::memory_order_release);
    for (size_t i = 0; i < installed; ++i) {
        if (--watches_of[state.signals[i]] == 0) restore_default(state.signals[i]);
    }
}

}  // namespace

struct lumo_signal_watch {
    std::shared_ptr<watch_state> state;
};

lumo_signal_watch_t lumo_signal_watch_create(lumo_queue_t queue, const int* signals, size_t count,
                                             const lumo_signal_handler_t& handler) {
    if (queue == nullptr || (signals == nullptr && count > 0)) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (signals[i] < 1 || signals[i] > kHighestSignal) {
            lumo_log_warning("cannot watch signal %d: %s", signals[i], std::strerror(EINVAL));
            return nullptr;
        }
    }
    auto state = std::make_shared<watch_state>();
    state->queue = queue;
    state->handler = handler;
    state->signals.assign(signals, signals + count);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        size_t free_slot = kWatchSlots;
        for (size_t i = 0; i < kWatchSlots && free_slot == kWatchSlots; ++i) {
            if (!slots[i].in_use.load(std::memory_order_relaxed)) free_slot = i;
        }
        if (free_slot == kWatchSlots) {
            lumo_log_warning("cannot watch signals: %d watches exist already", static_cast<int>(kWatchSlots));
            return nullptr;
        }
        watch_slot& s = slots[free_slot];
        if (s.eventfd.load(std::memory_order_relaxed) < 0) {
            const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd < 0) {
                lumo_log_warning("cannot watch signals: eventfd: %s", std::strerror(errno));
                return nullptr;
            }
            s.eventfd.store(fd, std::memory_order_release);
        }
        state->slot = free_slot;
        uint64_t stale = 0;
        (void)!::read(s.eventfd.load(std::memory_order_relaxed), &stale, sizeof stale);
        s.taken[0].store(0, std::memory_order_relaxed);
        s.taken[1].store(0, std::memory_order_relaxed);
        for (const int number : state->signals) {
            s.wanted[(number - 1) / 32].fetch_or(1u << ((number - 1) % 32), std::memory_order_release);
        }
        s.in_use.store(true, std::memory_order_release);
        for (size_t i = 0; i < count; ++i) {
            std::string why;
            if (watches_of[signals[i]]++ == 0 && !install(signals[i], why)) {
                --watches_of[signals[i]];
                lumo_log_warning("cannot watch signal %d: %s", signals[i], why);
                release_slot(*state, i);
                return nullptr;
            }
        }
    }
    // The eventfd joins the loop on its thread; signals taken meanwhile wait
    // in the slot and its counter.
    lumo::queue::post(queue, [state] {
        if (state->stopped.load(std::memory_order_acquire)) return;
        const int fd = slots[state->slot].eventfd.load(std::memory_order_acquire);
        state->watch_id = lumo::queue::loop_of(state->queue).watch(fd, [state](uint32_t) { state->on_readable(); });
        // Taken before the watch began: an edge the loop did not see.
        state->on_readable();
    });
    auto watch = std::make_unique<lumo_signal_watch>();
    watch->state = std::move(state);
    return watch.release();
}

void lumo_signal_watch_destroy(lumo_signal_watch_t watch) {
    std::unique_ptr<lumo_signal_watch> owned(watch);
    if (!owned) return;
    watch_state& state = *owned->state;
    LUMO_ASSERT_ON_QUEUE_THREAD(state.queue);
    state.stopped.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        release_slot(state, state.signals.size());
    }
    // A mark taken but not handled is dropped with the watch.
    if (state.watch_id != 0) lumo::queue::loop_of(state.queue).unwatch(state.watch_id);
}
