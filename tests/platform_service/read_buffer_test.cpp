// SPDX-License-Identifier: Apache-2.0
// The read buffer alone, without sockets: what is read and not yet taken
// stays, in order, across reads of any size; a frame under way gets room
// for all of it; reads that fill the room get more; memory a large frame
// needed goes once it is taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/read_buffer.h"

namespace {

using lumo::service::read_buffer;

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

}  // namespace
