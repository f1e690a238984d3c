// SPDX-License-Identifier: Apache-2.0
// Whether a peer is complete, read after read: incomplete from the
// connection's making until the handshake, whatever comes before it; then
// from the first byte of each frame until the frame is whole. A frame's
// deadline starts with its first byte and stays there while more bytes of
// the same frame trickle in (a peer cannot buy time a byte at a time); it
// starts again only for the next frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "service/peer_completeness.h"

namespace {

using lumo::service::peer_completeness;

constexpr auto kTimeout = std::chrono::milliseconds(300);

// What a read leaves (`partial`: bytes of a frame begun wait unread;
// `completed`: it made a frame whole) and what must follow.
enum class since_is { made, zero, frame_start };

struct read_step {
    const char* what;
    bool hello_before;  // the handshake was taken apart from this read
    bool partial;
    bool completed;
    bool begun;  // note_read's answer: a new frame, its deadline from now
    since_is since;
};

const read_step kSteps[] = {
    {"half a handshake", false, true, false, true, since_is::made},
    {"the rest of it, then nothing", true, false, true, false, since_is::zero},
    {"the first bytes of a request", false, true, false, true, since_is::frame_start},
    {"more of the same request", false, true, false, false, since_is::frame_start},
    {"still more of it", false, true, false, false, since_is::frame_start},
    {"its end and the start of the next", false, true, true, true, since_is::frame_start},
    {"the next one whole", false, false, true, false, since_is::zero},
    {"whole frames only", false, false, true, false, since_is::zero},
};

int64_t ticks(peer_completeness::clock::time_point at) { return static_cast<int64_t>(at.time_since_epoch().count()); }

TEST(PeerCompleteness, ReadAfterReadTheHandshakeAndEachFrameHaveTheirOwnDeadline) {
    peer_completeness peer(kTimeout.count());
    const int64_t made = peer.incomplete_since();
    EXPECT_NE(made, 0);
    EXPECT_FALSE(peer.hello_received());
    EXPECT_FALSE(peer.handshake_seen());
    peer_completeness::clock::time_point deadline{};
    for (const read_step& step : kSteps) {
        SCOPED_TRACE(step.what);
        if (step.hello_before) peer.note_hello();
        const auto before = peer_completeness::clock::now();
        EXPECT_EQ(peer.note_read(step.partial, step.completed), step.begun);
        const auto after = peer_completeness::clock::now();
        EXPECT_EQ(peer.frame_partial(), step.partial);
        // A frame begun wants the timer (none is armed here); none begun
        // does not.
        EXPECT_EQ(peer.frame_timer_wanted(), step.partial);
        if (step.begun) {
            EXPECT_GE(peer.frame_deadline(), before + kTimeout);
            EXPECT_LE(peer.frame_deadline(), after + kTimeout);
            deadline = peer.frame_deadline();
        } else if (step.partial) {
            EXPECT_EQ(peer.frame_deadline(), deadline) << "more bytes of a frame moved its deadline";
        }
        switch (step.since) {
        case since_is::made: EXPECT_EQ(peer.incomplete_since(), made); break;
        case since_is::zero: EXPECT_EQ(peer.incomplete_since(), 0); break;
        case since_is::frame_start: EXPECT_EQ(peer.incomplete_since(), ticks(deadline - kTimeout)); break;
        }
    }
    EXPECT_TRUE(peer.hello_received());
    EXPECT_TRUE(peer.handshake_seen());
}

// With no frame deadline (0, the default) a frame begun never wants the
// timer, however long it takes; it is still incomplete meanwhile.
TEST(PeerCompleteness, WithoutADeadlineAFrameBegunWantsNoTimer) {
    peer_completeness peer(0);
    peer.note_hello();
    EXPECT_TRUE(peer.note_read(true, false));
    EXPECT_TRUE(peer.frame_partial());
    EXPECT_FALSE(peer.frame_timer_wanted());
    EXPECT_NE(peer.incomplete_since(), 0);
}

}  // namespace
