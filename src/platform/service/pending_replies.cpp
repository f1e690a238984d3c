// SPDX-License-Identifier: Apache-2.0
#include "service/pending_replies.h"

#include <algorithm>

#include "contract/assert.h"

namespace lumo::service {

namespace {

// Room made for deadlines at the first request with one.
constexpr size_t kFirstDeadlines = 32;

}  // namespace

bool pending_replies::contains(uint64_t serial) const {
    if (serial == 0) return false;
    if (!ring_.empty() && slot_of(serial).serial == serial) return true;
    return !fallback_.empty() && fallback_.count(serial) != 0;
}

void pending_replies::grow() {
    std::vector<slot> old(ring_.empty() ? kFirstRingSlots : ring_.size() * 2);
    old.swap(ring_);
    // Serials apart in the smaller ring stay apart in the larger one: no
    // two land in one slot.
    for (slot& s : old) {
        if (s.serial == 0) continue;
        slot& to = slot_of(s.serial);
        to.serial = s.serial;
        to.entry = std::move(s.entry);
    }
}

void pending_replies::make_room_for(uint64_t serial) {
    if (ring_.empty()) grow();
    while (slot_of(serial).serial != 0) {
        // Many in flight at once (the ring three quarters full): a larger
        // ring holds them all.
        if (in_ring_ * 4 >= ring_.size() * 3 && ring_.size() < kMaxRingSlots) {
            grow();
            continue;
        }
        // A request one ring's length older still waits: it goes aside,
        // and the ring stays the size the traffic needs.
        slot& older = slot_of(serial);
        fallback_.emplace(older.serial, std::move(older.entry));
        older.serial = 0;
        older.entry = pending_reply{};
        --in_ring_;
    }
}

void pending_replies::add(uint64_t serial, lumo_queue_t queue, lumo_reply_callback&& handler) {
    // 0 marks a free slot: an entry under it would be lost to every
    // lookup. A serial at or below the last (one registered twice among
    // them) would share a slot with a live one and never answer it.
    LUMO_ASSERT_INVARIANT(serial != 0);
    LUMO_ASSERT_INVARIANT(serial > last_serial_);
    last_serial_ = serial;
    make_room_for(serial);
    slot& s = slot_of(serial);
    s.serial = serial;
    s.entry.queue = queue;
    s.entry.handler = std::move(handler);
    ++in_ring_;
}

void pending_replies::add(uint64_t serial, lumo_queue_t queue, lumo_reply_callback&& handler, clock::time_point at) {
    skip_answered_deadlines();
    if (deadline_count_ == deadlines_.size()) {
        // Unrolled into a ring twice the size, oldest first.
        std::vector<deadline> bigger;
        bigger.reserve(deadlines_.empty() ? kFirstDeadlines : deadlines_.size() * 2);
        for (size_t k = 0; k < deadline_count_; ++k) {
            bigger.push_back(deadlines_[(deadline_head_ + k) & (deadlines_.size() - 1)]);
        }
        bigger.resize(bigger.capacity(), deadline{0, {}});
        deadlines_.swap(bigger);
        deadline_head_ = 0;
    }
    deadlines_[(deadline_head_ + deadline_count_) & (deadlines_.size() - 1)] = deadline{serial, at};
    ++deadline_count_;
    add(serial, queue, std::move(handler));
}

bool pending_replies::take(uint64_t serial, lumo_queue_t& queue, lumo_reply_callback& handler) {
    if (serial == 0) return false;
    if (!ring_.empty()) {
        slot& s = slot_of(serial);
        if (s.serial == serial) {
            queue = s.entry.queue;
            handler = std::move(s.entry.handler);
            s.entry.queue = nullptr;
            s.serial = 0;
            --in_ring_;
            return true;
        }
    }
    if (fallback_.empty()) return false;
    const auto found = fallback_.find(serial);
    if (found == fallback_.end()) return false;
    queue = found->second.queue;
    handler = std::move(found->second.handler);
    fallback_.erase(found);
    return true;
}

void pending_replies::skip_answered_deadlines() {
    while (deadline_count_ != 0 && !contains(deadlines_[deadline_head_].serial)) {
        deadline_head_ = (deadline_head_ + 1) & (deadlines_.size() - 1);
        --deadline_count_;
    }
}

bool pending_replies::next_deadline(clock::time_point& out) {
    skip_answered_deadlines();
    if (deadline_count_ == 0) return false;
    out = deadlines_[deadline_head_].at;
    return true;
}

std::vector<std::pair<uint64_t, pending_reply>> pending_replies::take_all() {
    std::vector<std::pair<uint64_t, pending_reply>> all;
    all.reserve(size());
    for (auto& [serial, entry] : fallback_) all.emplace_back(serial, std::move(entry));
    fallback_.clear();
    for (slot& s : ring_) {
        if (s.serial == 0) continue;
        all.emplace_back(s.serial, std::move(s.entry));
        s.serial = 0;
        s.entry = pending_reply{};
    }
    in_ring_ = 0;
    deadline_head_ = 0;
    deadline_count_ = 0;
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return all;
}

}  // namespace lumo::service
