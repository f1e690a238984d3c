// SPDX-License-Identifier: Apache-2.0
// The handlers of one read: run once each, in arrival order; the room of
// the lists is reused by a steady stream of batches and given back after a
// burst longer than a busy client's, which would otherwise stay with the
// connection for its life.
#include <gtest/gtest.h>

#include <vector>

#include "service/ready_handlers.h"

namespace {

using lumo::service::ready_handlers;

// Adds `count` replies whose handlers note their order into `ran`.
void add_replies(ready_handlers& ready, int count, std::vector<int>& ran) {
    for (int i = 0; i < count; ++i) {
        ready.add_reply(lumo_reply_callback([&ran, i](lumo_object_t) { ran.push_back(i); }), lumo_ref());
    }
}

void run_all(ready_handlers& ready) {
    ready.run([](ready_handlers::item& item) { item.reply_handler(item.object.get()); }, [] {});
}

TEST(ReadyHandlers, RunOnceEachInArrivalOrder) {
    ready_handlers ready;
    std::vector<int> ran;
    add_replies(ready, 5, ran);
    run_all(ready);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(ready.empty());
    run_all(ready);
    EXPECT_EQ(ran.size(), 5u);
}

TEST(ReadyHandlers, ABurstGivesItsRoomBackASteadyStreamKeepsIt) {
    constexpr int kSteady = 256;
    ready_handlers ready;
    std::vector<int> ran;
    // A steady stream: after the first two batches the room is what it was.
    for (int round = 0; round < 2; ++round) {
        add_replies(ready, kSteady, ran);
        run_all(ready);
    }
    const size_t steady = ready.held_bytes();
    EXPECT_GT(steady, 0u);
    for (int round = 0; round < 4; ++round) {
        add_replies(ready, kSteady, ran);
        run_all(ready);
        EXPECT_EQ(ready.held_bytes(), steady) << round;
    }
    // A burst of many more: its room goes once it has run.
    add_replies(ready, 20 * static_cast<int>(ready_handlers::kKeptItems), ran);
    run_all(ready);
    EXPECT_LE(ready.held_bytes(), 2 * ready_handlers::kKeptItems * sizeof(ready_handlers::item));
    EXPECT_EQ(ran.size(), 6u * kSteady + 20 * ready_handlers::kKeptItems);
}

}  // namespace
