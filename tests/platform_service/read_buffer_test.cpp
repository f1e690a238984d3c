// SPDX-License-Identifier: Apache-2.0
// The read buffer alone, without sockets: what is read and not yet taken
// stays, in order, across reads of any size; a frame under way gets room
// for all of it; reads that fill the room get more; memory a large frame
// needed goes once it is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "service/read_buffer.h"

namespace {

using lumo::service::read_buffer;
using lumo::service::scratch_read_lease;

// "Reads" `bytes` into the buffer, as a socket would, up to the room.
size_t read_into(read_buffer& buffer, const std::string& bytes) {
    buffer.prepare();
    const size_t n = std::min(bytes.size(), buffer.room());
    std::memcpy(buffer.space(), bytes.data(), n);
    buffer.commit(n);
    return n;
}

std::string unread(const read_buffer& buffer) { return std::string(buffer.unread(), buffer.unread_size()); }

TEST(ReadBuffer, UnreadBytesStayInOrderAcrossReadsAndTakes) {
    read_buffer buffer;
    std::string sent;
    std::string taken;
    // Pieces of every size, taken in other sizes, so that the unread part
    // moves to the front and the buffer grows while bytes are pending.
    for (int i = 0; i < 400; ++i) {
        const std::string piece(static_cast<size_t>(1 + (i * 7919) % 5000), static_cast<char>('a' + i % 26));
        ASSERT_EQ(read_into(buffer, piece), piece.size());
        sent += piece;
        const size_t take = std::min(buffer.unread_size(), static_cast<size_t>((i * 104729) % 6000));
        taken.append(buffer.unread(), take);
        buffer.consume(take);
    }
    taken += unread(buffer);
    EXPECT_EQ(taken, sent);
}

TEST(ReadBuffer, AFrameUnderWayGetsRoomForAllOfIt) {
    read_buffer buffer;
    ASSERT_EQ(read_into(buffer, "head"), 4u);
    constexpr size_t kFrame = 3 * read_buffer::kLargestReadChunk;
    buffer.want(kFrame);
    buffer.prepare();
    EXPECT_GE(buffer.unread_size() + buffer.room(), kFrame);
    EXPECT_EQ(unread(buffer), "head");
}

TEST(ReadBuffer, ReadsThatFillTheRoomGetMoreUpToTheBound) {
    read_buffer buffer;
    buffer.prepare();
    EXPECT_EQ(buffer.room(), read_buffer::kFirstReadChunk);
    size_t last = 0;
    for (int i = 0; i < 12; ++i) {
        buffer.prepare();
        last = buffer.room();
        buffer.commit(buffer.room());  // filled
        buffer.consume(buffer.unread_size());
    }
    EXPECT_EQ(last, read_buffer::kLargestReadChunk);
    // A read that does not fill the room leaves the size as it is.
    buffer.prepare();
    buffer.commit(1);
    buffer.consume(1);
    buffer.prepare();
    EXPECT_EQ(buffer.room(), read_buffer::kLargestReadChunk);
}

TEST(ReadBuffer, MemoryOfALargeFrameGoesOnceItIsTaken) {
    read_buffer buffer;
    buffer.want(4 * read_buffer::kKeptBytes);
    buffer.prepare();
    EXPECT_GT(buffer.capacity(), read_buffer::kKeptBytes);
    buffer.commit(buffer.room());
    buffer.consume(buffer.unread_size());
    buffer.want(0);
    buffer.prepare();
    EXPECT_LE(buffer.capacity(), read_buffer::kKeptBytes);
}

// The same without a next read into it (a connection whose next reads go
// to the scratch buffer): given back once taken, and only then; a small
// buffer is kept for the next frame under way.
TEST(ReadBuffer, MemoryOfALargeFrameGoesWithoutAnotherRead) {
    const struct {
        size_t frame;
        bool taken;
        bool given_back;
    } cases[] = {
        {4 * read_buffer::kKeptBytes, true, true},
        {4 * read_buffer::kKeptBytes, false, false},
        {read_buffer::kKeptBytes / 4, true, false},
    };
    for (const auto& c : cases) {
        read_buffer buffer;
        buffer.want(c.frame);
        buffer.prepare();
        buffer.commit(c.frame);
        if (c.taken) buffer.consume(buffer.unread_size());
        const size_t before = buffer.capacity();
        buffer.give_back_if_empty();
        EXPECT_EQ(buffer.capacity(), c.given_back ? 0 : before) << c.frame << (c.taken ? " taken" : " not taken");
        EXPECT_EQ(buffer.unread_size(), c.taken ? 0 : c.frame);
    }
}

// What a scratch read leaves moves to a connection's buffer whole, behind
// what that buffer held, with the size of the frame under way, and the
// scratch is empty again; a buffer that never had a frame under way holds
// no memory.
TEST(ReadBuffer, MovingTheUnreadBytesAppendsThemAndTheFrameUnderWay) {
    read_buffer own;
    EXPECT_EQ(own.capacity(), 0u);
    read_buffer scratch;
    const std::string whole(3000, 'w');
    const std::string begun(40000, 'b');
    ASSERT_EQ(read_into(scratch, whole + begun.substr(0, 1000)), whole.size() + 1000);
    scratch.consume(whole.size());  // the whole frame, taken apart there
    scratch.want(begun.size());
    scratch.move_unread_to(own);
    EXPECT_EQ(scratch.unread_size(), 0u);
    EXPECT_EQ(unread(own), begun.substr(0, 1000));
    // The frame's room came with it.
    own.prepare();
    EXPECT_GE(own.unread_size() + own.room(), begun.size());
    // A second move lands behind the first.
    ASSERT_EQ(read_into(scratch, begun.substr(1000, 500)), 500u);
    scratch.move_unread_to(own);
    EXPECT_EQ(unread(own), begun.substr(0, 1500));
    // Moving nothing changes nothing.
    scratch.move_unread_to(own);
    EXPECT_EQ(unread(own), begun.substr(0, 1500));
}

// The thread's scratch buffer is lent to one reader at a time: a reader
// inside another's read (a handler running its queue) reads into its own
// buffer; once the first lease ends the buffer is there again.
TEST(ReadBuffer, TheScratchBufferIsLentToOneReaderAtATime) {
    read_buffer* first_buffer = nullptr;
    {
        scratch_read_lease first(true);
        ASSERT_TRUE(first);
        first_buffer = &first.buffer();
        scratch_read_lease nested(true);
        EXPECT_FALSE(nested);
        scratch_read_lease unwanted(true);
        EXPECT_FALSE(unwanted);
    }
    {
        scratch_read_lease not_wanted(false);
        EXPECT_FALSE(not_wanted);
        scratch_read_lease again(true);
        ASSERT_TRUE(again);
        EXPECT_EQ(&again.buffer(), first_buffer);
    }
    // Another thread has its own.
    read_buffer* other = nullptr;
    std::thread([&other] {
        scratch_read_lease lease(true);
        ASSERT_TRUE(lease);
        other = &lease.buffer();
    }).join();
    EXPECT_NE(other, first_buffer);
}

}  // namespace
