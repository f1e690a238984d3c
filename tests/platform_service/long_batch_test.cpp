// SPDX-License-Identifier: Apache-2.0
// A long batch's replies leave while the batch is still being handled: the
// peer can work on the first answers instead of waiting for the last one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "raw_client.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using velk::test::raw_client;
using velk::test::raw_frame;

// A msgpack str of fewer than 256 bytes.
std::string str8(const std::string& text) {
    return std::string("\xd9", 1) + static_cast<char>(text.size()) + text;
}

class LongBatch : public service_test::service_fixture {};

// Every request goes in one write, so that the serving side reads them in
// one turn; its handler for the last one blocks until the test lets it go.
// The earlier replies (well over a write's worth) must come before that.
TEST_F(LongBatch, RepliesOfALongBatchLeaveBeforeItsLastHandlerReturns) {
    const std::string name = unique_name("batch");
    peer_process peer({"serve", name});
    ASSERT_TRUE(peer.ready());
    const std::string release_path = dir() + "/release";

    constexpr int kAnswered = 300;  // replies of about 100 bytes each
    const std::string ping = "\x81\xa7" "command" "\xa4" "ping";
    std::string bytes = velk::test::raw_hello_bytes();
    for (int i = 1; i <= kAnswered; ++i) bytes += velk::test::raw_request_bytes(static_cast<uint64_t>(i), ping);
    const std::string hold = "\x81\xaa" "hold_until" + str8(release_path);
    bytes += velk::test::raw_request_bytes(kAnswered + 1, hold);

    raw_client client(dir() + "/" + name);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(bytes));

    const std::optional<raw_frame> hello = client.read_frame(service_test::kHangGuardSeconds);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->kind, velk::test::raw_hello);
    // The server is inside the batch now (it cannot pass the last request
    // before the release file exists): these replies came from within it.
    for (int i = 1; i <= kAnswered / 2; ++i) {
        const std::optional<raw_frame> reply = client.read_frame(service_test::kHangGuardSeconds);
        ASSERT_TRUE(reply.has_value()) << "no reply " << i << " while the batch's last handler was held";
        EXPECT_EQ(reply->kind, velk::test::raw_reply);
        EXPECT_EQ(reply->reply, static_cast<uint64_t>(i));
    }
    { std::ofstream(release_path) << "go\n"; }
    // Then the rest, in order, the held one last.
    for (int i = kAnswered / 2 + 1; i <= kAnswered + 1; ++i) {
        const std::optional<raw_frame> reply = client.read_frame(service_test::kHangGuardSeconds);
        ASSERT_TRUE(reply.has_value()) << "reply " << i << " missing";
        EXPECT_EQ(reply->reply, static_cast<uint64_t>(i));
    }
}

}  // namespace
