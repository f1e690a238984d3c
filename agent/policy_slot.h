// SPDX-License-Identifier: Apache-2.0
// The policy in force, read by every request on whichever loop serves it and
// replaced whole by a reload on the main loop.
//
// A request reads its thread's own copy of the pointer: one atomic load of
// the slot's generation, and no lock, unless a reload came since that
// thread's last request, which then copies the new pointer once under the
// slot's mutex. (std::atomic<std::shared_ptr> would do the same with a lock
// bit inside the pointer, but GCC 12's release of that bit after a load is
// relaxed, which leaves a read and a later replacement unordered.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "policy.h"

namespace velk::agent {

class policy_slot {
public:
    explicit policy_slot(std::shared_ptr<const policy> first = nullptr) : policy_(std::move(first)), generation_(next_generation()) {}

    // Any thread. Requests after it returns are answered from `fresh`; a
    // request already running keeps the policy it started with.
    void store(std::shared_ptr<const policy> fresh) {
        std::lock_guard<std::mutex> lock(mutex_);
        policy_ = std::move(fresh);
        generation_.store(next_generation(), std::memory_order_release);
    }

    // Any thread, with a lock: for callers outside the request path.
    std::shared_ptr<const policy> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return policy_;
    }

    // The policy for a request on the calling thread. The reference stays
    // valid until this thread calls current() again on any slot.
    const std::shared_ptr<const policy>& current() const {
        thread_local cached copy;
        const uint64_t generation = generation_.load(std::memory_order_acquire);
        if (copy.owner != this || copy.generation != generation) {
            std::lock_guard<std::mutex> lock(mutex_);
            copy.owner = this;
            copy.generation = generation_.load(std::memory_order_relaxed);
            copy.held = policy_;
        }
        return copy.held;
    }

    policy_slot(const policy_slot&) = delete;
    policy_slot& operator=(const policy_slot&) = delete;

private:
    struct cached {
        const policy_slot* owner = nullptr;
        uint64_t generation = 0;
        std::shared_ptr<const policy> held;
    };
    // Unique across slots, so that a thread's copy from a slot since gone
    // can never pass for one of a new slot at the same address.
    static uint64_t next_generation() {
        static std::atomic<uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const policy> policy_;  // guarded by mutex_
    std::atomic<uint64_t> generation_;      // written under mutex_
};

}  // namespace velk::agent
