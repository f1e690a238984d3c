// SPDX-License-Identifier: Apache-2.0
// The times to answer that status reports: buckets within an eighth, and a
// minute that forgets what is older.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "answer_times.h"

using velk::agent::answer_times;
using velk::protocol::command;

TEST(AnswerTimes, EachTimeFallsInABucketThatHoldsItToWithinAnEighth) {
    const uint64_t values[] = {0, 1, 7, 8, 9, 15, 16, 17, 100, 1000, 1023, 1024, 65535, 1000000, (uint64_t{1} << 39) + 5};
    for (const uint64_t v : values) {
        SCOPED_TRACE(v);
        const int bucket = answer_times::bucket_of(v);
        ASSERT_GE(bucket, 0);
        ASSERT_LT(bucket, answer_times::kBuckets);
        const uint64_t top = answer_times::bucket_top(bucket);
        EXPECT_GE(top, v);
        EXPECT_LE(top - v, v / 8);
        // The bucket below ends below the value.
        if (bucket > 0) {
            EXPECT_LT(answer_times::bucket_top(bucket - 1), v);
        }
    }
}

TEST(AnswerTimes, PercentilesOfTheLastMinuteOnly) {
    answer_times times;
    const auto start = answer_times::clock::time_point(std::chrono::hours(1000));
    // 99 fast answers and one slow, then, ten minutes later, three others.
    for (int i = 0; i < 99; ++i) times.record(command::route, 10, start);
    times.record(command::route, 5000, start + std::chrono::seconds(30));
    const answer_times::summary now = times.read(command::route, start + std::chrono::seconds(45));
    EXPECT_EQ(now.count, 100u);
    EXPECT_EQ(now.p50, 10u);
    EXPECT_EQ(now.p99, 10u);  // the 99th of 100 is still a fast one
    EXPECT_EQ(now.max, 5000u);
    EXPECT_EQ(times.read(command::expire, start).count, 0u);

    const auto later = start + std::chrono::minutes(10);
    for (const uint64_t v : {200, 300, 400}) times.record(command::route, v, later);
    const answer_times::summary after = times.read(command::route, later);
    EXPECT_EQ(after.count, 3u);
    EXPECT_EQ(after.max, 400u);
    EXPECT_GE(after.p50, 300u);
    EXPECT_LE(after.p50, 300u + 300u / 8);
    // A minute on, nothing is left.
    EXPECT_EQ(times.read(command::route, later + std::chrono::seconds(61)).count, 0u);
}

TEST(AnswerTimes, ThreadsRecordingAtOnceAreAllCounted) {
    answer_times times;
    const auto at = answer_times::clock::time_point(std::chrono::hours(2000));
    times.record(command::status, 1, at);  // the slot is made before the threads start
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&times, at, t] {
            for (int i = 0; i < kEach; ++i) times.record(command::status, static_cast<uint64_t>(t * 100 + i % 7), at);
        });
    }
    for (std::thread& t : threads) t.join();
    const answer_times::summary s = times.read(command::status, at);
    EXPECT_EQ(s.count, uint64_t{kThreads} * kEach + 1);
    EXPECT_EQ(s.max, uint64_t{(kThreads - 1) * 100 + 6});
}

TEST(AnswerTimes, MoreThreadsThanStripesShareThemAndAllAreCounted) {
    answer_times times;
    const auto at = answer_times::clock::time_point(std::chrono::hours(3000));
    constexpr int kThreads = static_cast<int>(answer_times::kStripes) + 5;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&times, at, t] {
            for (int i = 0; i < kEach; ++i) times.record(command::route, static_cast<uint64_t>(t), at);
        });
    }
    for (std::thread& t : threads) t.join();
    const answer_times::summary s = times.read(command::route, at);
    EXPECT_EQ(s.count, uint64_t{kThreads} * kEach);
    EXPECT_EQ(s.max, uint64_t{kThreads - 1});
    // Half the answers took at most kThreads / 2 microseconds (below 8 the
    // buckets are exact).
    EXPECT_EQ(s.p50, uint64_t{(kThreads - 1) / 2});
}
