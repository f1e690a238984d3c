// SPDX-License-Identifier: Apache-2.0
// The memory budget on its own: shares take what fits and are refused the
// rest; accounts past the limit are told to shed, the one holding the most
// first, each once, and one told is counted as going until it gives back.
// (Connections and listeners against a budget, over real sockets:
// listener_budget_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_memory_budget.h"
#include "service/memory_budget.h"

namespace {

using lumo::service::memory_account;
using lumo::service::memory_budget;
using lumo::service::shed_notice;

struct share_step {
    int share;       // which of the two shares
    bool take;       // take, else give back
    uint64_t bytes;
    bool taken;      // for a take: whether it fits
};

struct share_case {
    const char* name;
    uint64_t limit;
    uint64_t most[2];
    std::vector<share_step> steps;
    uint64_t held_after;
    uint64_t refused_after;
};

// Two shares of one budget: each bounded by its own most and both by the
// limit; what is given back is room again.
TEST(MemoryShare, TakesWhatFitsItsMostAndTheBudget) {
    const share_case cases[] = {
        {"within both", 100, {60, 60}, {{0, true, 40, true}, {1, true, 40, true}}, 80, 0},
        {"past its own most", 100, {30, 100}, {{0, true, 20, true}, {0, true, 11, false}, {0, true, 10, true}}, 30, 11},
        {"past the budget, the other holding the rest", 100, {80, 80},
         {{0, true, 70, true}, {1, true, 31, false}, {1, true, 30, true}}, 100, 31},
        {"room again once given back", 100, {100, 100},
         {{0, true, 100, true}, {1, true, 1, false}, {0, false, 50, true}, {1, true, 50, true}}, 100, 1},
        {"more than it holds given back is what it holds", 100, {100, 100},
         {{0, true, 10, true}, {0, false, 99, true}, {1, true, 100, true}}, 100, 0},
        {"one take larger than the share", 1000, {10, 10}, {{0, true, 11, false}}, 0, 11},
    };
    for (const share_case& c : cases) {
        SCOPED_TRACE(c.name);
        lumo_memory_budget_t budget = lumo_memory_budget_create(c.limit);
        lumo_memory_share_t shares[2] = {lumo_memory_share_create(budget, c.most[0]),
                                         lumo_memory_share_create(budget, c.most[1])};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const share_step& s = c.steps[i];
            if (s.take) {
                EXPECT_EQ(lumo_memory_share_take(shares[s.share], s.bytes), s.taken) << "step " << i;
            } else {
                lumo_memory_share_give_back(shares[s.share], s.bytes);
            }
        }
        const lumo_memory_budget_figures figures = lumo_memory_budget_get_figures(budget);
        EXPECT_EQ(figures.limit, c.limit);
        EXPECT_EQ(figures.held, c.held_after);
        EXPECT_EQ(figures.held, lumo_memory_share_get_held(shares[0]) + lumo_memory_share_get_held(shares[1]));
        EXPECT_LE(figures.most_held, c.limit);
        EXPECT_GE(figures.most_held, figures.held);
        EXPECT_EQ(figures.refused, c.refused_after);
        EXPECT_EQ(figures.closed, 0u);
        // A share goes with what it holds.
        const uint64_t second_holds = lumo_memory_share_get_held(shares[1]);
        lumo_memory_share_destroy(shares[0]);
        EXPECT_EQ(lumo_memory_budget_get_figures(budget).held, second_holds);
        // The budget may go before a share of it, which still works.
        lumo_memory_budget_destroy(budget);
        lumo_memory_share_give_back(shares[1], second_holds);
        EXPECT_EQ(lumo_memory_share_get_held(shares[1]), 0u);
        EXPECT_EQ(lumo_memory_share_take(shares[1], 1), c.most[1] >= 1);
        lumo_memory_share_destroy(shares[1]);
    }
}

TEST(MemoryShare, NullHandlesAreHarmless) {
    EXPECT_EQ(lumo_memory_share_create(nullptr, 10), nullptr);
    EXPECT_FALSE(lumo_memory_share_take(nullptr, 1));
    lumo_memory_share_give_back(nullptr, 1);
    EXPECT_EQ(lumo_memory_share_get_held(nullptr), 0u);
    lumo_memory_share_destroy(nullptr);
    lumo_memory_budget_destroy(nullptr);
    EXPECT_EQ(lumo_memory_budget_get_figures(nullptr).limit, 0u);
}

// Accounts that record what they are told, as a connection would close.
class MemoryAccounts : public ::testing::Test {
protected:
    static constexpr uint64_t kLimit = 1000;

    memory_account& add_account() {
        const size_t index = accounts_.size();
        told_.push_back({});
        accounts_.push_back(std::make_unique<memory_account>(
            budget_, [this, index](const shed_notice& notice) { told_[index].push_back(notice); }));
        return *accounts_.back();
    }
    size_t times_told(size_t index) const { return told_[index].size(); }

    std::shared_ptr<memory_budget> budget_ = std::make_shared<memory_budget>(kLimit);
    std::vector<std::unique_ptr<memory_account>> accounts_;
    std::vector<std::vector<shed_notice>> told_;
};

// Past the limit, the account holding the most is told, with what it and
// all held; the others are not.
TEST_F(MemoryAccounts, PastTheLimitTheOneHoldingTheMostIsToldOnce) {
    memory_account& small = add_account();
    memory_account& large = add_account();
    memory_account& growing = add_account();
    small.adjust(100);
    large.adjust(600);
    growing.adjust(300);
    EXPECT_EQ(budget_->held(), kLimit);
    EXPECT_EQ(times_told(1), 0u) << "at the limit is within it";

    growing.adjust(1);
    ASSERT_EQ(times_told(1), 1u);
    EXPECT_EQ(told_[1][0].held, 600u);
    EXPECT_EQ(told_[1][0].all_held, 1001u);
    EXPECT_EQ(told_[1][0].limit, kLimit);
    EXPECT_EQ(times_told(0), 0u);
    EXPECT_EQ(times_told(2), 0u);

    // While it goes, what it held counts as gone: the others may grow into
    // it without anyone else being told.
    growing.adjust(500);
    EXPECT_EQ(times_told(0) + times_told(2), 0u);
    EXPECT_EQ(times_told(1), 1u) << "told once";

    // It has given back all: the room it made is the others' now, and past
    // the limit again the next largest is told.
    large.adjust(-600);
    EXPECT_EQ(budget_->held(), 901u);
    growing.adjust(200);
    EXPECT_EQ(times_told(2), 1u);
    EXPECT_EQ(told_[2][0].held, 1001u);
    EXPECT_EQ(times_told(0), 0u);
    EXPECT_EQ(budget_->most_held(), 1501u);
    // The budget counts a close only when the account says it closed.
    EXPECT_EQ(budget_->closed(), 0u);
    budget_->count_close();
    EXPECT_EQ(budget_->closed(), 1u);
}

// One account's growth far past the limit tells as many as it takes, the
// largest first, and no more.
TEST_F(MemoryAccounts, AsManyAreToldAsItTakesLargestFirst) {
    const uint64_t sizes[] = {100, 400, 200, 250};
    for (uint64_t size : sizes) add_account().adjust(static_cast<int64_t>(size));
    memory_account& burst = add_account();
    burst.adjust(700);  // 1650 in all: 650 to shed
    EXPECT_EQ(times_told(4), 1u) << "the burst holds the most";
    EXPECT_EQ(times_told(1), 0u) << "700 shed is enough";
    burst.adjust(300);  // the burst, told already, grows: 950 more than allowed of the others
    EXPECT_EQ(times_told(1), 0u) << "its growth is counted as going with it";
    // Another grows: 1000 of the others now, plus 1 past the limit.
    accounts_[2]->adjust(51);
    EXPECT_EQ(times_told(1), 1u) << "the largest of the rest";
    EXPECT_EQ(times_told(0) + times_told(2) + times_told(3), 0u);
}

// An account told to shed that goes away counts no more as going,
// and an account that holds nothing is never told.
TEST_F(MemoryAccounts, AGoneAccountCountsNoMoreAndAnEmptyOneIsNeverTold) {
    memory_account& empty = add_account();
    (void)empty;
    memory_account& first = add_account();
    first.adjust(1200);
    EXPECT_EQ(times_told(1), 1u);
    EXPECT_EQ(times_told(0), 0u);
    accounts_[1].reset();
    EXPECT_EQ(budget_->held(), 0u);
    memory_account& second = add_account();
    second.adjust(1001);
    EXPECT_EQ(times_told(2), 1u) << "nothing of the gone one is counted as going";
}

// Accounts that grow and give back on threads of their own, as connections
// on several loops do, while the limit is passed: one told to shed that
// gives back its buffers meanwhile is room made, never a reason to tell one
// more. Four of 300 and a quiet one of 10 pass the limit of 1000 only while
// all four hold theirs; once one is told, the rest fit whatever they do.
TEST_F(MemoryAccounts, ThoseToldGivingBackMeanwhileGetNoOtherTold) {
    constexpr size_t kBusy = 4;
    constexpr int kRounds = 20000;
    std::vector<std::atomic<int>> told(kBusy + 1);
    std::vector<std::unique_ptr<memory_account>> accounts;
    for (size_t i = 0; i <= kBusy; ++i) {
        accounts.push_back(std::make_unique<memory_account>(
            budget_, [&told, i](const shed_notice&) { told[i].fetch_add(1, std::memory_order_relaxed); }));
    }
    memory_account& quiet = *accounts[kBusy];
    quiet.adjust(10);
    std::vector<std::thread> loops;
    for (size_t i = 0; i < kBusy; ++i) {
        loops.emplace_back([&account = *accounts[i]] {
            for (int round = 0; round < kRounds; ++round) {
                account.adjust(300);
                account.adjust(-300);
            }
        });
    }
    for (std::thread& loop : loops) loop.join();
    int all_told = 0;
    for (size_t i = 0; i < kBusy; ++i) all_told += told[i].load();
    EXPECT_EQ(told[kBusy].load(), 0) << "the quiet one never holds the most";
    EXPECT_LE(all_told, 1) << "one told is enough for the rest to fit";
    EXPECT_EQ(budget_->held(), 10u);
}

}  // namespace
