// SPDX-License-Identifier: Apache-2.0
#include "service/memory_budget.h"

#include <utility>

#include "contract/assert.h"

namespace lumo::service {

namespace {

void raise_to(std::atomic<uint64_t>& most, uint64_t value) {
    uint64_t seen = most.load(std::memory_order_relaxed);
    while (seen < value && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

void memory_budget::add(uint64_t bytes) {
    raise_to(most_held_, held_.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

bool memory_budget::try_add(uint64_t bytes) {
    const uint64_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now > limit_) {
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    raise_to(most_held_, now);
    return true;
}

void memory_budget::make_room() {
    std::vector<std::pair<memory_account::shed_handler, shed_notice>> told;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // What stays is summed from its parts, each account's read once:
        // the accounts change theirs meanwhile on their own loops, and one
        // told before that is freeing its buffers now would, were the sum
        // read apart from its parts, look like room still needed and get a
        // well-behaved client told in its place.
        uint64_t staying = shares_held_.load(std::memory_order_relaxed);
        holdings_.clear();
        for (memory_account* account : accounts_) {
            if (account->told_) continue;
            const uint64_t held = account->held();
            holdings_.emplace_back(account, held);
            staying += held;
        }
        while (staying > limit_) {
            std::pair<memory_account*, uint64_t>* largest = nullptr;
            for (auto& holding : holdings_) {
                if (!holding.first->told_ && holding.second > 0 &&
                    (largest == nullptr || holding.second > largest->second)) {
                    largest = &holding;
                }
            }
            // What is left over is the shares' (which never pass the limit
            // themselves).
            if (largest == nullptr) break;
            largest->first->told_ = true;
            told.emplace_back(largest->first->shed_, shed_notice{largest->second, staying, limit_});
            staying -= largest->second;
        }
    }
    // Copies, called outside the lock: an account may be gone by now, and
    // its handler holds only what survives it.
    for (auto& [shed, notice] : told) {
        if (shed) shed(notice);
    }
}

void memory_budget::enrol(memory_account* account) {
    std::lock_guard<std::mutex> lock(mutex_);
    account->index_ = accounts_.size();
    accounts_.push_back(account);
}

void memory_budget::leave(memory_account* account) {
    std::lock_guard<std::mutex> lock(mutex_);
    LUMO_ASSERT_INVARIANT(account->index_ < accounts_.size() && accounts_[account->index_] == account);
    memory_account* last = accounts_.back();
    accounts_[account->index_] = last;
    last->index_ = account->index_;
    accounts_.pop_back();
}

memory_account::memory_account(std::shared_ptr<memory_budget> budget, shed_handler shed)
    : budget_(std::move(budget)), shed_(std::move(shed)) {
    budget_->enrol(this);
}

memory_account::~memory_account() {
    budget_->leave(this);
    budget_->remove(held_.exchange(0, std::memory_order_relaxed));
}

void memory_account::adjust(int64_t delta) {
    if (delta > 0) {
        const uint64_t more = static_cast<uint64_t>(delta);
        held_.fetch_add(more, std::memory_order_relaxed);
        budget_->add(more);
        if (budget_->held() > budget_->limit()) budget_->make_room();
    } else if (delta < 0) {
        const uint64_t less = static_cast<uint64_t>(-delta);
        const uint64_t before = held_.fetch_sub(less, std::memory_order_relaxed);
        LUMO_ASSERT_INVARIANT(before >= less);
        budget_->remove(less);
    }
}

bool memory_share::take(uint64_t bytes) {
    uint64_t now = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > most_ || now > most_ - bytes) {
            budget_->refused_.fetch_add(bytes, std::memory_order_relaxed);
            return false;
        }
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    if (!budget_->try_add(bytes)) {
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        budget_->refused_.fetch_add(bytes, std::memory_order_relaxed);
        return false;
    }
    budget_->shares_held_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

void memory_share::give_back(uint64_t bytes) {
    // A caller's count gone wrong gives back what is held, no more.
    uint64_t now = held_.load(std::memory_order_relaxed);
    uint64_t less = 0;
    do {
        less = bytes < now ? bytes : now;
    } while (!held_.compare_exchange_weak(now, now - less, std::memory_order_relaxed));
    budget_->remove_shared(less);
}

}  // namespace lumo::service
