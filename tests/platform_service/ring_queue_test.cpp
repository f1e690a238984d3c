// SPDX-License-Identifier: Apache-2.0
// The loop's queue of ready work against a model: the same items come out
// in the same order through any mix of pushes and takes (growing while it
// wraps), and what an item owns goes when it is taken or cleared.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "queue/ring_queue.h"

namespace {

using lumo::queue::ring_queue;

TEST(RingQueue, AgreesWithAModelThroughPushesTakesAndGrowth) {
    ring_queue<std::unique_ptr<int>> queue;
    std::deque<int> model;
    std::mt19937 random(7);
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Phases of mostly pushing and mostly taking, so that the ring
        // grows while its front is past slot 0.
        const bool pushing = (step / 500) % 2 == 0 ? random() % 4 != 0 : random() % 4 == 0;
        if (pushing || model.empty()) {
            queue.push_back(std::make_unique<int>(next));
            model.push_back(next++);
        } else {
            const std::unique_ptr<int> item = queue.take_front();
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(*item, model.front());
            model.pop_front();
        }
        ASSERT_EQ(queue.size(), model.size());
        ASSERT_EQ(queue.empty(), model.empty());
    }
}

TEST(RingQueue, WhatAnItemOwnsGoesWhenItIsTakenOrCleared) {
    auto alive = std::make_shared<int>(0);
    ring_queue<std::shared_ptr<int>> queue;
    for (int i = 0; i < 40; ++i) queue.push_back(std::shared_ptr<int>(alive));
    EXPECT_EQ(alive.use_count(), 41);
    for (int i = 0; i < 10; ++i) (void)queue.take_front();
    EXPECT_EQ(alive.use_count(), 31);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(alive.use_count(), 1);
    // Usable again after a clear.
    queue.push_back(std::shared_ptr<int>(alive));
    EXPECT_EQ(queue.take_front().get(), alive.get());
}

// Taking from an empty ring is the loop's own fault: it stops rather than
// hand out a stale slot and count below zero.
TEST(RingQueue, TakingFromAnEmptyOneStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ring_queue<int> queue;
            queue.push_back(1);
            (void)queue.take_front();
            (void)queue.take_front();
        },
        "invariant broken: count_ != 0");
}

}  // namespace
