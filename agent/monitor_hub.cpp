// SPDX-License-Identifier: Apache-2.0
#include "monitor_hub.h"

#include <algorithm>
#include <chrono>

#include "protocol/agent_vocabulary.h"

namespace velk::agent {

namespace {

// Generations are drawn from one counter, so that a thread's cached list of
// one hub is never taken for another's.
std::atomic<uint64_t> next_generation{1};

// Relaxed order is enough, since only uniqueness matters here. Counting from 1 leaves 0 to a hub
// that never had a monitor and to a thread's empty cache, which agree: both lists are empty.
uint64_t fresh_generation() { return next_generation.fetch_add(1, std::memory_order_relaxed); }

// What a batch of events held, to give back once they have left the queue.
uint64_t bytes_of(const std::vector<monitor_event>& events) {
    uint64_t bytes = 0;
    for (const monitor_event& e : events) bytes += monitor_event_bytes(e);
    return bytes;
}

}  // namespace

monitor_hub::monitor_hub(lumo_memory_budget_t budget)
    : budget_(budget), share_bytes_(lumo_memory_budget_get_figures(budget).limit / kBudgetPart / kMostMonitors) {}

monitor_hub::~monitor_hub() {
    {
        std::lock_guard<std::mutex> guard(courier_lock_);
        stopping_ = true;
    }
    // The courier reads monitors_, so it is stopped and joined before the list is taken apart.
    courier_wake_.notify_one();
    if (courier_.joinable()) courier_.join();
    std::lock_guard<std::mutex> guard(monitors_lock_);
    // Threads may still hold these monitors in their cached lists, so clearing monitors_ alone
    // need not free them; the client's references are dropped by hand.
    for (const auto& m : monitors_) {
        std::lock_guard<std::mutex> inner(m->lock);
        m->held = lumo_ref();
        m->connection = lumo_ref();
    }
    monitors_.clear();
}

const monitor_hub::monitor_list& monitor_hub::snapshot() {
    struct cached {
        uint64_t generation = 0;
        monitor_list list;
    };
    // One cache per thread, shared by all hubs. The reference returned is good until the same
    // thread calls snapshot again.
    thread_local cached seen;
    if (seen.generation != generation_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(monitors_lock_);
        seen.list = monitors_;
        // Read again under the lock: poll and detach store the generation while holding it, so
        // list and number belong together even if another change came after the first check.
        seen.generation = generation_.load(std::memory_order_relaxed);
    }
    return seen.list;
}

std::shared_ptr<monitor_hub::monitor> monitor_hub::find(lumo_connection_t client) {
    std::lock_guard<std::mutex> guard(monitors_lock_);
    for (const auto& m : monitors_) {
        // Lock order is monitors_lock_ first, then a monitor's own lock; the destructor keeps it
        // too.
        std::lock_guard<std::mutex> inner(m->lock);
        if (m->connection.get() == client) return m;
    }
    return nullptr;
}

void monitor_hub::wake() {
    // Most events find the courier already woken: one atomic exchange then.
    if (work_flag_.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard<std::mutex> guard(courier_lock_);
        work_ = true;
    }
    courier_wake_.notify_one();
}

void monitor_hub::publish(const request_outcome& outcome, int32_t pid, std::chrono::steady_clock::time_point came,
                          uint64_t micros) {
    bool wanted = false;
    const uint64_t bytes = monitor_event_bytes(outcome);
    for (const auto& m : snapshot()) {
        std::lock_guard<std::mutex> guard(m->lock);
        if (!m->connection) continue;  // detached since this thread's list was made
        if (m->queue.size() >= kQueueEvents || !lumo_memory_share_take(m->share.get(), bytes)) {
            ++m->dropped;
        } else {
            // Built in place, and only when kept: a dropped event costs a count.
            const auto age = std::chrono::steady_clock::now() - came;
            m->queue.push_back(make_monitor_event(
                outcome, pid,
                std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age),
                micros));
        }
        wanted = wanted || m->held;
    }
    if (wanted) wake();
}

void monitor_hub::fill_reply(lumo_object_t reply, const std::vector<monitor_event>& events, uint64_t dropped) {
    const lumo_ref list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
    for (const monitor_event& e : events) {
        const lumo_ref one = lumo_ref::adopt(monitor_event_dictionary(e));
        lumo_array_append_value(list.get(), one.get());
    }
    lumo_dictionary_set_value(reply, protocol::kMonitorEventsKey, list.get());
    if (dropped != 0) lumo_dictionary_set_int64(reply, protocol::kMonitorDroppedKey, static_cast<int64_t>(dropped));
}

void monitor_hub::deliver(monitor& m) {
    std::vector<monitor_event> events;
    uint64_t dropped = 0;
    lumo_ref reply;
    lumo_ref connection;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.held || !m.connection || (m.queue.empty() && m.dropped == 0)) return;
        const size_t n = std::min(m.queue.size(), kBatchEvents);
        events.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            events.push_back(std::move(m.queue.front()));
            m.queue.pop_front();
        }
        dropped = std::exchange(m.dropped, 0);
        reply = std::move(m.held);
        connection = m.connection;
    }
    fill_reply(reply.get(), events, dropped);
    lumo_connection_send_message(connection.get(), reply.get());
    // Counted until they are the connection's unsent bytes (which count
    // themselves): room for the next ones only then. Detached meanwhile,
    // its share has given back everything already.
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.share) lumo_memory_share_give_back(m.share.get(), bytes_of(events));
}

void monitor_hub::courier_loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(courier_lock_);
            // The condition is checked before sleeping as well, so a wake that came while the
            // courier was busy is not lost.
            courier_wake_.wait(guard, [this] { return work_ || stopping_; });
            if (stopping_) return;
            work_ = false;
        }
        // The pace: events of the next few milliseconds join this answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
        // Cleared before the queues are read: an event queued after its monitor was served finds
        // the flag down and wakes the courier again. Cleared afterwards, that wake could be
        // swallowed.
        work_flag_.store(false, std::memory_order_release);
        monitor_list list;
        {
            std::lock_guard<std::mutex> guard(monitors_lock_);
            // A copy, so that attaching and detaching are not held up while answers are sent; the
            // shared pointers keep each monitor alive meanwhile.
            list = monitors_;
        }
        for (const auto& m : list) deliver(*m);
    }
}

void monitor_hub::poll(lumo_connection_t client, lumo_ref reply) {
    std::shared_ptr<monitor> m = find(client);
    if (!m) {
        m = std::make_shared<monitor>(
            share_handle(lumo_memory_share_create(budget_, share_bytes_), lumo_memory_share_destroy));
        m->connection = lumo_ref::retain(client);
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(monitors_lock_);
            full = monitors_.size() >= kMostMonitors;
            if (!full) {
                monitors_.push_back(m);
                generation_.store(fresh_generation(), std::memory_order_release);
                if (!courier_.joinable()) courier_ = std::thread([this] { courier_loop(); });
            }
        }
        if (full) {
            refuse(client, reply.get());
            return;
        }
        attached_.fetch_add(1, std::memory_order_relaxed);
        // Attached: said at once, so that the monitor knows it is on.
        fill_reply(reply.get(), {}, 0);
        lumo_connection_send_message(client, reply.get());
        return;
    }
    lumo_ref earlier;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        earlier = std::move(m->held);
        m->held = std::move(reply);
        waiting = !m->queue.empty() || m->dropped != 0;
    }
    if (earlier) {
        fill_reply(earlier.get(), {}, 0);
        lumo_connection_send_message(client, earlier.get());
    }
    if (waiting) wake();
}

void monitor_hub::refuse(lumo_connection_t client, lumo_object_t reply) {
    const std::string why = "too many monitors (" + std::to_string(kMostMonitors) + " attached, the most the agent keeps)";
    lumo_dictionary_set_string(reply, protocol::kRefusalKey, why.c_str());
    lumo_connection_send_message(client, reply);
}

void monitor_hub::detach(lumo_connection_t client) {
    std::shared_ptr<monitor> gone = find(client);
    if (!gone) return;
    {
        std::lock_guard<std::mutex> guard(monitors_lock_);
        monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), gone), monitors_.end());
        generation_.store(fresh_generation(), std::memory_order_release);
    }
    attached_.fetch_sub(1, std::memory_order_relaxed);
    // A thread's cached list may still name it until its next publish: it
    // keeps nothing of the client's then.
    std::lock_guard<std::mutex> guard(gone->lock);
    // Its events and their part of the budget go now, not with the last
    // thread's list that still names it.
    std::deque<monitor_event>().swap(gone->queue);
    gone->share.reset();
    gone->held = lumo_ref();
    gone->connection = lumo_ref();
}

}  // namespace velk::agent
