// SPDX-License-Identifier: Apache-2.0
// Which stripe of a striped counter the calling thread counts into, and how.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velk::agent {

// A number of the calling thread's own, given out in turn (0, 1, 2, ...) to
// threads as they first ask, the same for the thread's life and never
// given to another thread.
size_t thread_stripe();

// The stripe of a counter with `stripes` stripes that the calling thread
// writes: the first `stripes - 1` threads to ask each have one to
// themselves, and every later thread shares the last. A thread alone on its
// stripe adds with a plain load and store, which on x86 costs no locked
// instruction; a shared stripe takes atomic additions. Readers sum every
// stripe with relaxed loads: each count is exact, a sum of several is not
// taken at one instant.
struct stripe_choice {
    size_t index;
    bool alone;
};

inline stripe_choice choose_stripe(size_t stripes) {
    const size_t mine = thread_stripe();
    if (mine + 1 < stripes) return {mine, true};
    return {stripes - 1, false};
}

inline void add_to(std::atomic<uint64_t>& counter, uint64_t n, bool alone) {
    if (alone) {
        counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
}

}  // namespace velk::agent
