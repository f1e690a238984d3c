// SPDX-License-Identifier: Apache-2.0
#include "service/pending_replies.h"

#include <algorithm>

#include "contract/assert.h"

namespace lumo::service {

namespace {

// Room made at the first request: a connection rarely has more in flight.
constexpr size_t kFirstSlots = 64;
constexpr size_t kFirstDeadlines = 32;

}  // namespace

size_t pending_replies::home_of(uint64_t serial) const {
    // Serials are consecutive: a multiplicative hash spreads them, and the
    // top bits pick the slot.
    const uint64_t mixed = serial * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(mixed >> 32) & (slots_.size() - 1);
}

size_t pending_replies::find(uint64_t serial) const {
    if (slots_.empty() || serial == 0) return slots_.size();
    const size_t mask = slots_.size() - 1;
    for (size_t i = home_of(serial);; i = (i + 1) & mask) {
        if (slots_[i].serial == serial) return i;
        if (slots_[i].serial == 0) return slots_.size();
    }
}

void pending_replies::grow() {
    std::vector<slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? kFirstSlots : old.size() * 2);
    const size_t mask = slots_.size() - 1;
    for (slot& s : old) {
        if (s.serial == 0) continue;
        size_t i = home_of(s.serial);
        while (slots_[i].serial != 0) i = (i + 1) & mask;
        slots_[i] = std::move(s);
    }
}

void pending_replies::add(uint64_t serial, pending_reply&& entry) {
    // 0 marks a free slot: an entry under it would be lost to every lookup,
    // and a serial registered twice would answer one of its requests never.
    LUMO_ASSERT_INVARIANT(serial != 0);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = home_of(serial);
    for (; slots_[i].serial != 0; i = (i + 1) & mask) LUMO_ASSERT_INVARIANT(slots_[i].serial != serial);
    slots_[i].serial = serial;
    slots_[i].entry = std::move(entry);
    ++used_;
}

void pending_replies::add(uint64_t serial, pending_reply&& entry, clock::time_point at) {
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
    add(serial, std::move(entry));
}

void pending_replies::erase_at(size_t index) {
    // Backward-shift deletion: later entries of the same run move up, so no
    // tombstones are left and lookups stay short however long it lives.
    const size_t mask = slots_.size() - 1;
    slots_[index].entry = pending_reply{};
    slots_[index].serial = 0;
    size_t hole = index;
    for (size_t i = (index + 1) & mask; slots_[i].serial != 0; i = (i + 1) & mask) {
        const size_t home = home_of(slots_[i].serial);
        // The entry may fill the hole when its home is not in (hole, i].
        const bool home_after_hole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (home_after_hole) continue;
        slots_[hole] = std::move(slots_[i]);
        slots_[i].serial = 0;
        slots_[i].entry = pending_reply{};
        hole = i;
    }
    --used_;
}

bool pending_replies::take(uint64_t serial, pending_reply& out) {
    const size_t index = find(serial);
    if (index == slots_.size()) return false;
    out = std::move(slots_[index].entry);
    erase_at(index);
    return true;
}

void pending_replies::skip_answered_deadlines() {
    while (deadline_count_ != 0 && find(deadlines_[deadline_head_].serial) == slots_.size()) {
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
    all.reserve(used_);
    for (slot& s : slots_) {
        if (s.serial == 0) continue;
        all.emplace_back(s.serial, std::move(s.entry));
        s.serial = 0;
        s.entry = pending_reply{};
    }
    used_ = 0;
    deadline_head_ = 0;
    deadline_count_ = 0;
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return all;
}

}  // namespace lumo::service
