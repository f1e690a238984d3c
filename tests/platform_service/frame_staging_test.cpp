// SPDX-License-Identifier: Apache-2.0
// The frames other threads stage for a connection's loop, alone: each comes
// out once, in order, with its bytes behind room for its header; the bound
// refuses a frame and leaves it with its sender; a failure met in a drain
// answers the rest in the order they were staged; and a steady stream of
// frames reuses the staging's memory (counted: no heap call).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/frame_staging.h"

#if VELK_HEAP_COUNTED
#include "heap_counter.h"
#endif

namespace {

using lumo::service::frame_staging;
using lumo::service::kFrameHeaderSize;
using lumo::service::outgoing_frame;

// A frame whose reply serial names it, so that each can be told apart.
outgoing_frame frame_named(uint64_t n) {
    outgoing_frame what;
    what.reply_serial = n;
    return what;
}

struct taken {
    uint64_t name;
    std::string body;
};

std::vector<taken> drain_all(frame_staging& staging) {
    std::vector<taken> out;
    staging.drain(1 << 20, [&](const char* frame, size_t size, outgoing_frame& what) {
        EXPECT_GE(size, kFrameHeaderSize);
        out.push_back(taken{what.reply_serial, std::string(frame + kFrameHeaderSize, size - kFrameHeaderSize)});
    });
    return out;
}

TEST(FrameStaging, EachFrameComesOutOnceInOrderBehindItsHeaderRoom) {
    frame_staging staging;
    const std::vector<std::string> bodies = {"one", "", "three", std::string(300, 'x')};
    for (size_t i = 0; i < bodies.size(); ++i) {
        outgoing_frame what = frame_named(i + 1);
        bool first = false;
        ASSERT_TRUE(staging.stage(bodies[i].data(), bodies[i].size(), 1 << 20, what, first));
        EXPECT_EQ(first, i == 0) << "only the first frame into an empty staging posts the drain";
    }
    const std::vector<taken> out = drain_all(staging);
    ASSERT_EQ(out.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(out[i].name, i + 1);
        EXPECT_EQ(out[i].body, bodies[i]);
    }
    EXPECT_TRUE(drain_all(staging).empty()) << "a frame came out twice";
    // Drained: the next frame is a first again.
    outgoing_frame what = frame_named(9);
    bool first = false;
    ASSERT_TRUE(staging.stage("x", 1, 1 << 20, what, first));
    EXPECT_TRUE(first);
}

// The bound counts whole frames, headers included, until the loop drains
// them; a refused frame stays with its sender, handler and all.
TEST(FrameStaging, TheBoundRefusesAFrameAndLeavesItWithItsSender) {
    frame_staging staging;
    const size_t bound = 2 * (kFrameHeaderSize + 10);
    const std::string body(10, 'b');
    bool first = false;
    for (uint64_t n = 1; n <= 2; ++n) {
        outgoing_frame what = frame_named(n);
        ASSERT_TRUE(staging.stage(body.data(), body.size(), bound, what, first)) << n;
    }
    bool handler_ran = false;
    outgoing_frame refused = frame_named(3);
    refused.wants_reply = true;
    refused.handler = lumo_reply_callback([&handler_ran](lumo_object_t) { handler_ran = true; });
    EXPECT_FALSE(staging.stage("b", 1, bound, refused, first));
    ASSERT_TRUE(refused.handler) << "a refused frame's handler was taken";
    refused.handler(nullptr);
    EXPECT_TRUE(handler_ran);
    EXPECT_EQ(drain_all(staging).size(), 2u);
    // Drained, there is room again.
    outgoing_frame again = frame_named(4);
    EXPECT_TRUE(staging.stage(body.data(), body.size(), bound, again, first));
}

// A loss met while a drain sends (fail_all from inside it) answers the
// frames that drain has not reached, then those staged meanwhile, each
// once; the drain sends nothing after it.
TEST(FrameStaging, AFailureInADrainAnswersTheRestInTheOrderStaged) {
    frame_staging staging;
    bool first = false;
    for (uint64_t n = 1; n <= 4; ++n) {
        outgoing_frame what = frame_named(n);
        ASSERT_TRUE(staging.stage("x", 1, 1 << 20, what, first));
    }
    std::vector<uint64_t> sent;
    std::vector<uint64_t> failed;
    staging.drain(1 << 20, [&](const char*, size_t, outgoing_frame& what) {
        sent.push_back(what.reply_serial);
        if (what.reply_serial != 2) return;
        // Staged by another thread while this drain runs.
        outgoing_frame later = frame_named(5);
        bool later_first = false;
        ASSERT_TRUE(staging.stage("y", 1, 1 << 20, later, later_first));
        EXPECT_TRUE(later_first);
        staging.fail_all([&](outgoing_frame& rest) { failed.push_back(rest.reply_serial); });
    });
    EXPECT_EQ(sent, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(failed, (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_TRUE(drain_all(staging).empty());
}

// Sending threads and the loop at once: every frame comes out once, and a
// sender's frames keep their order.
TEST(FrameStaging, FramesFromSeveralThreadsComeOutOnceEachInEachSendersOrder) {
    frame_staging staging;
    constexpr int kSenders = 4;
    constexpr uint64_t kEach = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (uint64_t i = 0; i < kEach; ++i) {
                outgoing_frame what = frame_named(static_cast<uint64_t>(s) * kEach + i);
                bool first = false;
                while (!staging.stage("z", 1, 1 << 16, what, first)) std::this_thread::yield();
            }
            done.fetch_add(1);
        });
    }
    std::vector<uint64_t> next(kSenders, 0);
    uint64_t total = 0;
    for (;;) {
        const bool all_done = done.load() == kSenders;
        for (const taken& t : drain_all(staging)) {
            const uint64_t sender = t.name / kEach;
            ASSERT_LT(sender, static_cast<uint64_t>(kSenders));
            ASSERT_EQ(t.name % kEach, next[sender]) << "sender " << sender;
            ++next[sender];
            ++total;
        }
        if (all_done) break;
        std::this_thread::yield();
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(total, kSenders * kEach);
}

// Once the lists and buffers have grown to a stream's size, staging and
// draining it again makes no heap call.
TEST(FrameStaging, ASteadyStreamReusesTheStagingsMemory) {
#if !VELK_HEAP_COUNTED
    GTEST_SKIP() << "heap calls are not counted under the sanitizers, whose allocators are their own";
#else
    frame_staging staging;
    const std::string body(200, 's');
    auto round = [&] {
        bool first = false;
        for (uint64_t n = 0; n < 32; ++n) {
            outgoing_frame what = frame_named(n);
            ASSERT_TRUE(staging.stage(body.data(), body.size(), 1 << 20, what, first));
        }
        size_t count = 0;
        staging.drain(1 << 20, [&count](const char*, size_t, outgoing_frame&) { ++count; });
        ASSERT_EQ(count, 32u);
    };
    // Both lists and both buffers trade places: two rounds grow them all.
    round();
    round();
    const velk::test::heap_calls before = velk::test::heap_calls_here();
    for (int i = 0; i < 10; ++i) round();
    EXPECT_EQ((velk::test::heap_calls_here() - before).total(), 0u);
#endif
}

}  // namespace
