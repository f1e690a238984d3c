// SPDX-License-Identifier: Apache-2.0
#include "thread_stripe.h"

#include <atomic>

namespace velk::agent {

size_t thread_stripe() {
    static std::atomic<size_t> next{0};
    // Runs once per thread, at its first call; relaxed order is enough for unique numbers.
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace velk::agent
