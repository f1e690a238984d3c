// SPDX-License-Identifier: Apache-2.0
// How long the agent took to answer, per question kind, over the last
// minute: what status requests report as p50, p99 and max.
//
// Any thread records and reads, without a lock: every request records one
// time, so the cost is a few relaxed atomic operations. Each thread records
// into a stripe of its own (up to kStripes - 1 threads; later ones share the
// last: thread_stripe.h), made when first recorded into, so that loops
// answering at once do not pass the one bucket they all hit between them,
// and a thread alone on its stripe adds without a locked instruction; a
// read sums the stripes.
// The minute is six ten-second slots; a slot is reused once its ten seconds
// are a minute old: the first record of a new ten seconds clears it, and a
// thread recording into it meanwhile waits for that.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocol/agent_commands.h"

namespace velk::agent {

class answer_times {
public:
    using clock = std::chrono::steady_clock;

    // Times are kept to within an eighth: each power of two is cut in eight
    // buckets, the values below 8 us exactly. Up to 2^40 us (12 days).
    static constexpr int kBuckets = 8 + 38 * 8;
    static constexpr int kSlots = 6;
    static constexpr int64_t kSlotSeconds = 10;
    // A stripe is about 45 kB; the agent's loops are at most a few.
    static constexpr size_t kStripes = 8;

    struct summary {
        uint64_t count = 0;
        // Each the upper end of the bucket it falls in, at most `max`.
        uint64_t p50 = 0, p99 = 0, max = 0;
    };

    // One answer of `kind` (route, expire or status) that took `micros`.
    void record(protocol::command kind, uint64_t micros, clock::time_point now = clock::now());
    // The last minute (the current slot and the five before it).
    summary read(protocol::command kind, clock::time_point now = clock::now()) const;

    // The bucket of a time, and the largest time that falls in a bucket.
    static int bucket_of(uint64_t micros);
    static uint64_t bucket_top(int bucket);

private:
    struct slot {
        std::atomic<int64_t> epoch{-1};  // which ten seconds it holds
        std::array<std::atomic<uint64_t>, kBuckets> counts{};
        std::atomic<uint64_t> max{0};
    };
    using stripe = std::array<std::array<slot, kSlots>, 3>;
    static int kind_index(protocol::command kind);
    // The stripe at `index`, made on its first record.
    stripe& stripe_at(size_t index);

    // Made under the lock, then published: records and reads take a
    // published stripe without it. A stripe lives as long as this.
    std::mutex making_;
    std::array<std::unique_ptr<stripe>, kStripes> owned_;
    std::array<std::atomic<stripe*>, kStripes> stripes_{};
};

}  // namespace velk::agent
