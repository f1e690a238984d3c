// SPDX-License-Identifier: Apache-2.0
// A connection's part in a memory budget, alone, on a real loop: a word to
// shed that another thread gives is heard on the connection's loop at that
// loop's next count, inside the turn that counts, not only by the close it
// also posts, which a busy loop would run only after everything queued
// before it. Every call of the shed handler is on the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "lumo/lumo.h"
#include "queue/queue_internal.h"
#include "queue/worker_queues.h"
#include "service/budget_membership.h"

namespace {

using lumo::service::budget_membership;
using lumo::service::memory_account;
using lumo::service::memory_budget;
using lumo::service::shed_notice;

constexpr auto kPatience = std::chrono::seconds(20);

// Runs `work` on `queue` and waits (bounded) until it has run.
template <class F>
bool run_on(lumo_queue_t queue, F work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    lumo_queue_async(queue, [done, work]() mutable {
        work();
        done->set_value();
    });
    return ran.wait_for(kPatience) == std::future_status::ready;
}

TEST(BudgetMembership, AWordToShedFromAnotherThreadIsHeardAtTheLoopsNextCount) {
    constexpr uint64_t kLimit = 1000;
    const lumo_queue_t loop = lumo::queue::worker_queue(0);
    auto budget = std::make_shared<memory_budget>(kLimit);
    std::atomic<int> heard{0};
    std::atomic<int> heard_off_the_loop{0};
    shed_notice first{};
    auto member = std::make_shared<budget_membership>();
    ASSERT_TRUE(member->join(budget, loop, member, [&](const shed_notice& notice) {
        if (!lumo::queue::on_loop_thread(loop)) heard_off_the_loop.fetch_add(1);
        if (heard.fetch_add(1) == 0) first = notice;
    }));
    EXPECT_FALSE(member->join(budget, loop, member, [](const shed_notice&) {})) << "joined twice";
    ASSERT_TRUE(run_on(loop, [&] { member->count(600); }));
    EXPECT_EQ(budget->held(), 600u);

    // The loop is busy in a turn when the word comes; the turn then counts.
    std::promise<void> told;
    std::future<void> told_seen = told.get_future();
    std::atomic<int> heard_in_the_turn{-1};
    std::promise<void> turn_done;
    std::future<void> turn_seen = turn_done.get_future();
    lumo_queue_async(loop, [&] {
        if (told_seen.wait_for(kPatience) == std::future_status::ready) {
            member->count(600);  // nothing new to count: only the word
            heard_in_the_turn = heard.load();
        }
        turn_done.set_value();
    });
    // Another holder grows the sum past the limit, on this thread: the
    // membership holds the most and is told.
    memory_account other(budget, [](const shed_notice&) {});
    other.adjust(500);
    EXPECT_EQ(heard.load(), 0) << "heard on the telling thread";
    told.set_value();
    ASSERT_EQ(turn_seen.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(heard_in_the_turn.load(), 1) << "the count of the turn under way did not hear the word";
    EXPECT_EQ(first.held, 600u);
    EXPECT_EQ(first.all_held, 1100u);
    EXPECT_EQ(first.limit, kLimit);

    // The posted close comes after, and is heard on the loop too.
    ASSERT_TRUE(run_on(loop, [] {}));
    EXPECT_EQ(heard.load(), 2);
    EXPECT_EQ(heard_off_the_loop.load(), 0);
    ASSERT_TRUE(run_on(loop, [&] { member->count(0); }));
    EXPECT_EQ(budget->held(), 500u);
}

}  // namespace
