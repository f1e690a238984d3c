// SPDX-License-Identifier: Apache-2.0
// lumo_queue_get_turn: the same number for everything one wake-up of the
// queue runs, another for the next, 0 outside a run; the handlers of the
// replies that one read brings share a turn.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_queue_turn.h"
#include "service_test_support.h"

namespace {

class QueueTurn : public service_test::service_fixture {};

TEST_F(QueueTurn, ClosuresPostedTogetherShareATurnAndTheNextWakeUpHasAnother) {
    EXPECT_EQ(lumo_queue_get_turn(), 0u);
    std::vector<uint64_t> first, second;
    for (int i = 0; i < 3; ++i) lumo_queue_async(lumo_get_main_queue(), [&] { first.push_back(lumo_queue_get_turn()); });
    ASSERT_TRUE(service_test::run_until([&] { return first.size() == 3; }));
    // Posted from another thread while the queue is idle: a wake-up of its own.
    std::thread([&] {
        lumo_queue_async(lumo_get_main_queue(), [&] { second.push_back(lumo_queue_get_turn()); });
    }).join();
    ASSERT_TRUE(service_test::run_until([&] { return second.size() == 1; }));
    EXPECT_NE(first[0], 0u);
    EXPECT_EQ(first[1], first[0]);
    EXPECT_EQ(first[2], first[0]);
    EXPECT_NE(second[0], 0u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(lumo_queue_get_turn(), 0u);
}

TEST_F(QueueTurn, RepliesThatComeInOneReadShareATurn) {
    const std::string name = unique_name("turn");
    service_test::peer_process peer(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer.ready());
    lumo_connection_t connection = service_test::connect_to(name);
    ASSERT_NE(connection, nullptr);
    // Sent before the queue runs, the three leave in one write; the peer
    // answers the frames of one read in one batch, one write, so that the
    // replies come in one read here.
    std::vector<uint64_t> turns;
    for (int i = 0; i < 3; ++i) {
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_int64(request, "index", i);
        lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(),
                                                [&](lumo_object_t) { turns.push_back(lumo_queue_get_turn()); });
        lumo_release(request);
    }
    ASSERT_TRUE(service_test::run_until([&] { return turns.size() == 3; }));
    EXPECT_NE(turns[0], 0u);
    EXPECT_EQ(turns[1], turns[0]);
    EXPECT_EQ(turns[2], turns[0]);
    lumo_connection_cancel(connection);
    lumo_release(connection);
}

}  // namespace
