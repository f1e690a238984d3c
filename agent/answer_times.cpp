// SPDX-License-Identifier: Apache-2.0
#include "answer_times.h"

#include <algorithm>
#include <bit>
#include <thread>

#include "thread_stripe.h"

namespace velk::agent {

namespace {

// Keeps histograms of recent answer times and reads a count, percentiles and a maximum from them.
// record goes from the thread's stripe to the kind, then to the slot of the current time, and adds
// to one bucket; read merges the slots still in the window over all stripes. Slots form a ring,
// and a slot's epoch tells which stretch of time it holds, so the first record of a new stretch
// clears the slot before counting. Times are capped at kLargest microseconds, about 12.7 days,
// which bounds the bucket index.
constexpr uint64_t kLargest = (uint64_t{1} << 40) - 1;
// A slot's epoch while the thread that starts its ten seconds clears it;
// readers skip it, as a slot of a later time.
constexpr int64_t kClearing = INT64_MAX;

int64_t epoch_of(answer_times::clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() /
           answer_times::kSlotSeconds;
}

}  // namespace

// Below 8 each microsecond has its own bucket; from there each power of two is split into eight.
// For 100 the power is 6 and the eighth is (100 >> 3) & 7 = 4, so the bucket is 8 + 24 + 4 = 36.
// The cap gives 303, the highest index.
int answer_times::bucket_of(uint64_t micros) {
    if (micros > kLargest) micros = kLargest;
    if (micros < 8) return static_cast<int>(micros);
    const int power = std::bit_width(micros) - 1;  // 3 .. 39
    const int eighth = static_cast<int>((micros >> (power - 3)) & 7);
    return 8 + (power - 3) * 8 + eighth;
}

// The inverse of bucket_of, giving the largest time in a bucket: 36 has power 6 and eighth 4, so
// its top is (13 << 3) - 1 = 103.
uint64_t answer_times::bucket_top(int bucket) {
    if (bucket < 8) return static_cast<uint64_t>(bucket);
    const int power = (bucket - 8) / 8 + 3;
    const uint64_t eighth = static_cast<uint64_t>((bucket - 8) % 8);
    return ((8 + eighth + 1) << (power - 3)) - 1;
}

int answer_times::kind_index(protocol::command kind) {
    switch (kind) {
        case protocol::command::route: return 0;
        case protocol::command::expire: return 1;
        case protocol::command::status:
        case protocol::command::monitor: break;
    }
    return 2;
}

answer_times::stripe& answer_times::stripe_at(size_t index) {
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // finished stripe. The lock is needed only until then, and owned_ is tested again under it
    // because another thread may have made the stripe meanwhile.
    if (stripe* made = stripes_[index].load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> lock(making_);
    if (!owned_[index]) {
        owned_[index] = std::make_unique<stripe>();
        stripes_[index].store(owned_[index].get(), std::memory_order_release);
    }
    return *owned_[index];
}

void answer_times::record(protocol::command kind, uint64_t micros, clock::time_point now) {
    const int64_t epoch = epoch_of(now);
    const stripe_choice mine = choose_stripe(kStripes);
    slot& s = stripe_at(mine.index)[kind_index(kind)][static_cast<size_t>(epoch % kSlots)];
    int64_t held = s.epoch.load(std::memory_order_acquire);
    while (held != epoch) {
        if (held == kClearing) {
            // Another thread is clearing it for these ten seconds: a moment.
            std::this_thread::yield();
            held = s.epoch.load(std::memory_order_acquire);
            continue;
        }
        // kClearing is larger than a real epoch, so it has to be tested before this line, or times
        // arriving during a clear would be dropped.
        if (held > epoch) return;  // a time from before a slot was reused: too old to keep
        // The first time of these ten seconds clears what the slot held a
        // minute ago, before any time of them is counted into it.
        if (s.epoch.compare_exchange_weak(held, kClearing, std::memory_order_acq_rel)) {
            for (auto& count : s.counts) count.store(0, std::memory_order_relaxed);
            s.max.store(0, std::memory_order_relaxed);
            // Release publishes the zeros: a thread that acquires this epoch cannot add to the old
            // counts.
            s.epoch.store(epoch, std::memory_order_release);
            held = epoch;
        }
    }
    add_to(s.counts[static_cast<size_t>(bucket_of(micros))], 1, mine.alone);
    uint64_t seen = s.max.load(std::memory_order_relaxed);
    if (mine.alone) {
        if (micros > seen) s.max.store(micros, std::memory_order_relaxed);
        return;
    }
    // A failed exchange reloads seen, so the loop ends once another thread has stored a maximum at
    // least as large.
    while (micros > seen && !s.max.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

answer_times::summary answer_times::read(protocol::command kind, clock::time_point now) const {
    const int64_t epoch = epoch_of(now);
    std::array<uint64_t, kBuckets> counts{};
    summary out;
    for (const std::atomic<stripe*>& published : stripes_) {
        const stripe* made = published.load(std::memory_order_acquire);
        if (made == nullptr) continue;
        for (const slot& s : (*made)[kind_index(kind)]) {
            const int64_t held = s.epoch.load(std::memory_order_acquire);
            // With a kSlots of 6 and epoch 100, slots 95 to 100 count and 94 is too old. A slot
            // being cleared holds kClearing and fails the second test.
            if (held < 0 || held > epoch || held <= epoch - kSlots) continue;
            for (size_t b = 0; b < counts.size(); ++b) {
                const uint64_t n = s.counts[b].load(std::memory_order_relaxed);
                counts[b] += n;
                out.count += n;
            }
            const uint64_t max = s.max.load(std::memory_order_relaxed);
            if (max > out.max) out.max = max;
        }
    }
    if (out.count == 0) return out;
    // The smallest bucket top under which at least the share lies.
    auto percentile = [&](uint64_t share_of_1000) {
        // Rounds up to a whole number of times: of 3 times, the median needs (1500 + 999) / 1000 =
        // 2.
        const uint64_t wanted = (out.count * share_of_1000 + 999) / 1000;
        uint64_t seen = 0;
        for (size_t b = 0; b < counts.size(); ++b) {
            seen += counts[b];
            // A bucket's top can exceed every time in it: a single time of 100 has top 103, and
            // the maximum brings the result back to 100.
            if (seen >= wanted) return std::min(bucket_top(static_cast<int>(b)), out.max);
        }
        return out.max;
    };
    out.p50 = percentile(500);
    out.p99 = percentile(990);
    return out;
}

}  // namespace velk::agent
