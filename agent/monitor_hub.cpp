// SPDX-License-Identifier: Apache-2.0
#include "monitor_hub.h"

#include <algorithm>

#include "protocol/agent_vocabulary.h"

namespace velk::agent {

monitor_hub::~monitor_hub() {
    std::lock_guard<std::mutex> guard(monitors_lock_);
    monitors_.clear();
}

std::shared_ptr<monitor_hub::monitor> monitor_hub::find(lumo_connection_t client) {
    std::lock_guard<std::mutex> guard(monitors_lock_);
    for (const auto& m : monitors_) {
        if (m->connection.get() == client) return m;
    }
    return nullptr;
}

void monitor_hub::publish(const monitor_event& event) {
    std::vector<std::shared_ptr<monitor>> targets;
    {
        std::lock_guard<std::mutex> guard(monitors_lock_);
        targets = monitors_;
    }
    for (const auto& m : targets) {
        bool post = false;
        {
            std::lock_guard<std::mutex> guard(m->lock);
            if (m->queue.size() >= kQueueEvents) {
                ++m->dropped;
            } else {
                m->queue.push_back(event);
            }
            if (m->held && !m->send_posted) post = m->send_posted = true;
        }
        // Built and sent off this loop, which serves other clients.
        if (post) lumo_queue_async(lumo_get_main_queue(), [m] { send_held(m); });
    }
}

void monitor_hub::take_batch(monitor& m, std::vector<monitor_event>& events, uint64_t& dropped) {
    const size_t n = std::min(m.queue.size(), kBatchEvents);
    events.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        events.push_back(std::move(m.queue.front()));
        m.queue.pop_front();
    }
    dropped = m.dropped;
    m.dropped = 0;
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

void monitor_hub::send_held(const std::shared_ptr<monitor>& m) {
    std::vector<monitor_event> events;
    uint64_t dropped = 0;
    lumo_ref reply;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        m->send_posted = false;
        if (!m->held || (m->queue.empty() && m->dropped == 0)) return;
        take_batch(*m, events, dropped);
        reply = std::move(m->held);
    }
    fill_reply(reply.get(), events, dropped);
    lumo_connection_send_message(m->connection.get(), reply.get());
}

void monitor_hub::poll(lumo_connection_t client, lumo_ref reply) {
    std::shared_ptr<monitor> m = find(client);
    if (!m) {
        m = std::make_shared<monitor>();
        m->connection = lumo_ref::retain(client);
        {
            std::lock_guard<std::mutex> guard(monitors_lock_);
            monitors_.push_back(m);
        }
        attached_.fetch_add(1, std::memory_order_relaxed);
        // Attached: said at once, so that the monitor knows it is on.
        fill_reply(reply.get(), {}, 0);
        lumo_connection_send_message(client, reply.get());
        return;
    }
    std::vector<monitor_event> events;
    uint64_t dropped = 0;
    lumo_ref earlier;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        if (m->queue.empty() && m->dropped == 0) {
            earlier = std::move(m->held);
            m->held = std::move(reply);
        } else {
            take_batch(*m, events, dropped);
        }
    }
    if (earlier) {
        fill_reply(earlier.get(), {}, 0);
        lumo_connection_send_message(client, earlier.get());
    }
    if (reply) {
        fill_reply(reply.get(), events, dropped);
        lumo_connection_send_message(client, reply.get());
    }
}

void monitor_hub::detach(lumo_connection_t client) {
    std::shared_ptr<monitor> gone;
    {
        std::lock_guard<std::mutex> guard(monitors_lock_);
        const auto at = std::find_if(monitors_.begin(), monitors_.end(),
                                     [client](const auto& m) { return m->connection.get() == client; });
        if (at == monitors_.end()) return;
        gone = std::move(*at);
        monitors_.erase(at);
    }
    attached_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(gone->lock);
    gone->queue.clear();
    gone->held = lumo_ref();
}

}  // namespace velk::agent
