// SPDX-License-Identifier: Apache-2.0
// The main queue: order, posting from other threads, running it until a
// condition or a time limit, draining, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "service_test_support.h"

namespace {

// These tests post closures to the one main queue of the process and then run it on the test's own
// thread, by draining it, by running it until a condition holds or by running it until a stop.
// They share that queue with no fixture to clear it between them, so each test runs what it posted
// before it returns. A closure left behind would run in a later test and write through references
// to locals that are gone.
TEST(MainQueue, ClosuresRunLaterInOrderOneAtATime) {
    std::vector<int> ran;
    bool inside = false;
    bool overlapped = false;
    for (int i = 0; i < 5; ++i) {
        lumo_queue_async(lumo_get_main_queue(), [&, i] {
            // True only if this closure starts while another is between the two writes to inside.
            overlapped |= inside;
            inside = true;
            ran.push_back(i);
            inside = false;
        });
    }
    EXPECT_TRUE(ran.empty());  // never inside the posting call
    EXPECT_EQ(lumo_main_queue_drain(), 5u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(lumo_main_queue_drain(), 0u);
}

TEST(MainQueue, PostsFromManyThreadsAllRunOnTheLoopThread) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::atomic<int> count{0};
    std::atomic<int> wrong_thread{0};
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                lumo_queue_async(lumo_get_main_queue(), [&] {
                    if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
                    // Counted last, so once the total is reached every wrong-thread mark is
                    // already in.
                    ++count;
                });
            }
        });
    }
    EXPECT_TRUE(service_test::run_until([&] { return count.load() == kThreads * kEach; }));
    for (auto& t : threads) t.join();
    // With all posters joined, this runs anything still queued; a closure run twice would push the
    // count past 4 * 500 = 2000.
    lumo_main_queue_drain();
    EXPECT_EQ(count.load(), kThreads * kEach);
    EXPECT_EQ(wrong_thread.load(), 0);
}

TEST(MainQueue, RunUntilChecksBeforeRunningAndStopsAtTheLimit) {
    int ran = 0;
    lumo_queue_async(lumo_get_main_queue(), [&] { ++ran; });
    EXPECT_TRUE(lumo_main_queue_run_until([] { return true; }, 5.0));
    EXPECT_EQ(ran, 0);  // already true: nothing ran
    // The condition never holds, so only the 0.05 second limit ends this run; the closure left by
    // the call above runs meanwhile.
    EXPECT_FALSE(lumo_main_queue_run_until([] { return false; }, 0.05));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(lumo_main_queue_run_until(nullptr, 0.0));
}

TEST(MainQueue, StopEndsRunFromAnotherThread) {
    std::atomic<bool> started{false};
    lumo_queue_async(lumo_get_main_queue(), [&] { started = true; });
    // Waits for a closure that only the run below executes, so the stop arrives while that run is
    // under way.
    std::thread stopper([&] {
        while (!started) std::this_thread::yield();
        lumo_main_queue_stop();
    });
    lumo_main_queue_run();  // returns only because of the stop
    stopper.join();
    EXPECT_TRUE(started.load());
    // The queue still works afterwards.
    bool again = false;
    lumo_queue_async(lumo_get_main_queue(), [&] { again = true; });
    EXPECT_TRUE(service_test::run_until([&] { return again; }));
}

TEST(MainQueue, StopBeforeRunIsNotLost) {
    lumo_main_queue_stop();
    lumo_main_queue_run();  // returns at once; would hang otherwise
    bool ran = false;
    lumo_queue_async(lumo_get_main_queue(), [&] { ran = true; });
    EXPECT_TRUE(service_test::run_until([&] { return ran; }));
}

TEST(MainQueue, ClosurePostedFromAClosureRunsAfterIt) {
    std::vector<int> order;
    lumo_queue_async(lumo_get_main_queue(), [&] {
        // Posted before the 1 is recorded: if posting ran the closure on the spot, the order would
        // be 2, 1.
        lumo_queue_async(lumo_get_main_queue(), [&] { order.push_back(2); });
        order.push_back(1);
    });
    EXPECT_TRUE(service_test::run_until([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
