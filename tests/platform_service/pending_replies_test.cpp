// SPDX-License-Identifier: Apache-2.0
// The pending-reply table alone, without sockets: every entry comes out
// once, by its serial, by its deadline or with all the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "service/pending_replies.h"

namespace {

using lumo::service::pending_replies;
using lumo::service::pending_reply;
using clock_type = pending_replies::clock;

// An entry whose handler, when run, records its serial.
pending_reply entry_for(uint64_t serial, std::vector<uint64_t>* ran) {
    return pending_reply{nullptr, [serial, ran](lumo_object_t) { ran->push_back(serial); }};
}

TEST(PendingReplies, TakesEachEntryOnceBySerialInAnyOrder) {
    pending_replies table;
    std::vector<uint64_t> ran;
    for (uint64_t s = 1; s <= 5; ++s) table.add(s, entry_for(s, &ran));
    EXPECT_EQ(table.size(), 5u);
    pending_reply out;
    for (uint64_t s : {3u, 1u, 5u, 2u, 4u}) {
        ASSERT_TRUE(table.take(s, out)) << s;
        out.handler(nullptr);
        EXPECT_FALSE(table.take(s, out)) << "taken twice: " << s;
    }
    EXPECT_EQ(ran, (std::vector<uint64_t>{3, 1, 5, 2, 4}));
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.take(6, out));
    EXPECT_FALSE(table.take(0, out));
    EXPECT_FALSE(table.contains(1));
}

// Against a plain map, through growth and every removal pattern: the ring
// and its fallback must never lose or duplicate an entry, whichever of them
// an entry sits in.
TEST(PendingReplies, AgreesWithAMapOverARandomWorkload) {
    pending_replies table;
    std::map<uint64_t, bool> model;
    std::vector<uint64_t> ran;
    std::mt19937 random(12345);
    uint64_t next = 1;
    for (int step = 0; step < 200000; ++step) {
        const bool add = model.size() < 3 || (random() % 100) < (model.size() < 3000 ? 55u : 45u);
        if (add) {
            // Some serials are messages without a reply: gaps.
            next += 1 + random() % 3;
            table.add(next, entry_for(next, &ran));
            model[next] = true;
        } else {
            auto it = model.begin();
            // Mostly the oldest, sometimes one from the middle, as replies
            // come mostly in order.
            if (random() % 4 == 0) std::advance(it, static_cast<long>(random() % model.size()));
            pending_reply out;
            ASSERT_TRUE(table.take(it->first, out)) << it->first;
            ASSERT_TRUE(static_cast<bool>(out.handler));
            model.erase(it);
        }
        ASSERT_EQ(table.size(), model.size());
    }
    for (const auto& [serial, _] : model) EXPECT_TRUE(table.contains(serial)) << serial;
    const auto all = table.take_all();
    ASSERT_EQ(all.size(), model.size());
    auto expected = model.begin();
    for (const auto& [serial, entry] : all) {
        EXPECT_EQ(serial, expected->first) << "oldest first";
        ++expected;
    }
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(ran.empty());  // nothing ran inside the table
}

TEST(PendingReplies, ExpiresOnlyWhatIsDueOldestFirstSkippingAnswered) {
    pending_replies table;
    std::vector<uint64_t> ran;
    const auto t0 = clock_type::now();
    for (uint64_t s = 1; s <= 100; ++s) table.add(s, entry_for(s, &ran), t0 + std::chrono::milliseconds(s));
    pending_reply out;
    ASSERT_TRUE(table.take(1, out));  // answered in time
    ASSERT_TRUE(table.take(3, out));
    clock_type::time_point next;
    ASSERT_TRUE(table.next_deadline(next));
    EXPECT_EQ(next, t0 + std::chrono::milliseconds(2));
    std::vector<uint64_t> expired;
    table.expire(t0 + std::chrono::milliseconds(5), [&](uint64_t serial, pending_reply& e) {
        expired.push_back(serial);
        e.handler(nullptr);
    });
    EXPECT_EQ(expired, (std::vector<uint64_t>{2, 4, 5}));
    EXPECT_EQ(ran, expired);
    EXPECT_EQ(table.size(), 95u);
    ASSERT_TRUE(table.next_deadline(next));
    EXPECT_EQ(next, t0 + std::chrono::milliseconds(6));
    const auto rest = table.take_all();
    EXPECT_EQ(rest.size(), 95u);
    EXPECT_FALSE(table.next_deadline(next));
    table.expire(t0 + std::chrono::hours(1), [&](uint64_t serial, pending_reply&) { expired.push_back(serial); });
    EXPECT_EQ(expired.size(), 3u);
}

// A steady stream keeps the same memory: the deadline ring wraps rather
// than growing, and still gives deadlines in order.
TEST(PendingReplies, DeadlineRingWrapsAndGrowsInOrder) {
    pending_replies table;
    std::vector<uint64_t> ran;
    const auto t0 = clock_type::now();
    uint64_t serial = 0;
    std::vector<uint64_t> expired;
    auto on_expired = [&](uint64_t s, pending_reply&) { expired.push_back(s); };
    for (int round = 0; round < 50; ++round) {
        // A burst larger each time, half answered, then the rest expire.
        const uint64_t first = serial + 1;
        for (int i = 0; i < 10 + round * 7; ++i) {
            ++serial;
            table.add(serial, entry_for(serial, &ran), t0 + std::chrono::microseconds(serial));
        }
        pending_reply out;
        for (uint64_t s = first; s <= serial; s += 2) ASSERT_TRUE(table.take(s, out));
        expired.clear();
        table.expire(t0 + std::chrono::microseconds(serial), on_expired);
        std::vector<uint64_t> want;
        for (uint64_t s = first + 1; s <= serial; s += 2) want.push_back(s);
        ASSERT_EQ(expired, want) << round;
        ASSERT_TRUE(table.empty());
    }
}

// The ring's size under a steady stream at a given depth, with some
// requests that are never answered until the end: the ring grows with the
// depth in flight, never with the unanswered ones over time, never past its
// bound, and every entry still comes out once, the unanswered ones too.
TEST(PendingReplies, TheRingFollowsTheDepthInFlightNotTheRequestsLeftUnanswered) {
    struct stream_case {
        const char* name;
        size_t in_flight;
        uint64_t unanswered;  // registered first, taken only at the end
        size_t ring_at_most;  // the ring's size the stream may reach
        bool outside_only_unanswered;  // nothing else waits outside the ring
    };
    constexpr size_t first = pending_replies::kFirstRingSlots;
    constexpr size_t bound = pending_replies::kMaxRingSlots;
    const stream_case cases[] = {
        {"one at a time", 1, 0, first, true},
        {"one at a time after one never answered", 1, 1, first, true},
        {"one at a time after forty never answered", 1, 40, 2 * first, true},
        {"16 in flight after three never answered", 16, 3, first, true},
        {"256 in flight", 256, 0, 256, true},
        {"256 in flight after three never answered", 256, 3, 512, true},
        {"past the bound: 6000 in flight", 6000, 0, bound, false},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        pending_replies table;
        std::vector<uint64_t> ran;
        uint64_t serial = 0;
        for (; serial < c.unanswered; ++serial) table.add(serial + 1, entry_for(serial + 1, &ran));
        const uint64_t first_answered = serial + 1;
        uint64_t oldest = first_answered;
        const size_t total = 4 * c.in_flight + 40000;
        size_t ring_after_warm_up = 0;
        for (size_t sent = 0; sent < total; ++sent) {
            if (serial + 1 - oldest >= c.in_flight) {
                pending_reply out;
                ASSERT_TRUE(table.take(oldest, out)) << oldest;
                ++oldest;
            }
            ++serial;
            table.add(serial, entry_for(serial, &ran));
            if (sent == 2 * c.in_flight + 2 * first) ring_after_warm_up = table.ring_slots();
            ASSERT_LE(table.ring_slots(), c.ring_at_most) << "at serial " << serial;
        }
        EXPECT_EQ(table.ring_slots(), ring_after_warm_up) << "the ring grew in a steady stream";
        if (c.outside_only_unanswered) {
            EXPECT_EQ(table.outside_ring(), c.unanswered);
        }
        EXPECT_EQ(table.size(), c.unanswered + (serial + 1 - oldest));
        // The ones never answered are still there, in the ring or beside it.
        for (uint64_t s = 1; s < first_answered; ++s) {
            pending_reply out;
            EXPECT_TRUE(table.take(s, out)) << s;
        }
        for (; oldest <= serial; ++oldest) {
            pending_reply out;
            ASSERT_TRUE(table.take(oldest, out)) << oldest;
        }
        EXPECT_TRUE(table.empty());
        EXPECT_TRUE(ran.empty());
    }
}

// 0 marks a free slot and serials only go up (so none is given twice): a
// table asked to break either stops the process rather than lose a handler.
TEST(PendingReplies, ASerialOfZeroOrOneRegisteredTwiceStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint64_t> ran;
    EXPECT_DEATH(
        {
            pending_replies table;
            table.add(0, entry_for(0, &ran));
        },
        "invariant broken: serial != 0");
    EXPECT_DEATH(
        {
            pending_replies table;
            for (uint64_t s = 1; s <= 3; ++s) table.add(s, entry_for(s, &ran));
            table.add(2, entry_for(2, &ran));
        },
        "invariant broken: serial > last_serial_");
    EXPECT_TRUE(ran.empty());
}

}  // namespace
