// SPDX-License-Identifier: Apache-2.0
// Work posted to a queue: kept in place when small (a connection's shared
// handle, a std::function), on the heap when not, and either way run once,
// in the order posted, with what it captured dropped once it has run.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "queue/queue_internal.h"
#include "service_test_support.h"

namespace {

using lumo::queue::task;

// Only the closure types are examined, through decltype, so nothing here is posted or run; the
// size and kind of the captures decide the answer.
TEST(QueueTask, TheClosuresPostedPerMessageAreKeptInPlace) {
    auto handle = std::make_shared<int>(0);
    auto shared_handle = [handle] { (void)handle; };
    auto handle_and_two_pointers = [handle, a = &handle, b = &handle] { (void)handle, (void)a, (void)b; };
    std::function<void()> function = [] {};
    auto wrapped_function = [function] { function(); };
    EXPECT_TRUE(task::kept_in_place<decltype(shared_handle)>);
    EXPECT_TRUE(task::kept_in_place<decltype(handle_and_two_pointers)>);
    EXPECT_TRUE(task::kept_in_place<decltype(wrapped_function)>);
    // Eight pointers' worth of bytes, 64 where a pointer takes 8, is held by value, so the closure
    // is at least that large and has to go on the heap.
    std::array<char, 8 * sizeof(void*)> large{};
    auto too_large = [large] { (void)large; };
    EXPECT_FALSE(task::kept_in_place<decltype(too_large)>);
}

class QueueTaskRun : public service_test::service_fixture {};

TEST_F(QueueTaskRun, SmallLargeAndMoveOnlyWorkRunsOnceInOrderAndDropsItsCapture) {
    auto alive = std::make_shared<int>(0);
    std::vector<int> ran;
    constexpr int kEach = 50;
    for (int i = 0; i < 3 * kEach; ++i) {
        switch (i % 3) {
            case 0:
                lumo::queue::post(lumo_get_main_queue(), [keep = alive, &ran, i] { ran.push_back(i); });
                break;
            case 1: {
                // Twice the array that was already too large to keep in place, so this case takes
                // the heap path; the fill lets the closure check that its bytes survived the move.
                std::array<char, 16 * sizeof(void*)> padding{};
                padding.fill('p');
                lumo::queue::post(lumo_get_main_queue(), [keep = alive, &ran, i, padding] {
                    EXPECT_EQ(padding.back(), 'p');
                    ran.push_back(i);
                });
                break;
            }
            default:
                // The unique_ptr makes this closure move-only, so post must not copy it anywhere
                // on the way to the queue.
                lumo::queue::post(lumo_get_main_queue(), [keep = alive, owned = std::make_unique<int>(i), &ran] {
                    ran.push_back(*owned);
                });
                break;
        }
    }
    // Each waiting closure holds exactly one reference: 1 + 3 * 50 = 151. A stray copy left by
    // posting would raise the count.
    EXPECT_EQ(alive.use_count(), 1 + 3 * kEach);
    ASSERT_TRUE(service_test::run_until([&] { return ran.size() == 3 * kEach; }));
    // The wait above ends once 150 entries are in; running on gives a closure that runs twice the
    // chance to show as an extra entry.
    service_test::run_for(0.02);
    ASSERT_EQ(ran.size(), static_cast<size_t>(3 * kEach));
    for (int i = 0; i < 3 * kEach; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
    EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
