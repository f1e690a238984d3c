// SPDX-License-Identifier: Apache-2.0
// Message origins: a received message keeps its connection alive, and a
// reply made from it points back at the request.
#include <gtest/gtest.h>

#include "core_test_support.h"

namespace {

using core_test::make_probe;
using lumo::detail::message_origin;

// Ties a message to a connection with dictionary_set_origin and checks who keeps the connection
// alive and what can be replied to. The fixture owns one reference to a probe that stands for the
// connection, and the message, or a reply made from it, takes its own. A test that drops the
// fixture's reference early must also set `connection` to null, because TearDown releases it again
// and a null release does nothing. `message` is declared after `destroyed` and so goes first,
// which keeps the counter valid if the message drops the last reference.
struct received_message : ::testing::Test {
    int destroyed = 0;
    lumo_object_t connection = make_probe(&destroyed);
    lumo_ref message = core_test::dictionary();
    void TearDown() override { lumo_release(connection); }
};

TEST_F(received_message, KeepsItsConnectionAlive) {
    lumo::detail::dictionary_set_origin(message.get(), connection, 41, true);
    lumo_release(connection);
    connection = nullptr;
    EXPECT_EQ(destroyed, 0);
    lumo_connection_t remote = lumo_dictionary_get_remote_connection(message.get());
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(lumo_get_type(remote), LUMO_TYPE_CONNECTION);
    // The fixture's reference is already gone, so this drops the last one and `destroyed` goes
    // from 0 to 1.
    message.reset();
    EXPECT_EQ(destroyed, 1) << "the message's reference went with it";
}

TEST_F(received_message, AReplyPointsAtTheRequest) {
    lumo::detail::dictionary_set_origin(message.get(), connection, 41, true);
    message_origin origin;
    ASSERT_TRUE(lumo::detail::dictionary_get_origin(message.get(), &origin));
    EXPECT_EQ(origin.connection, connection);
    EXPECT_EQ(origin.serial, 41u);
    EXPECT_TRUE(origin.wants_reply);
    // Origin and reply target are separate: a request has only the first and a reply only the
    // second.
    EXPECT_FALSE(lumo::detail::dictionary_get_reply_target(message.get(), &origin));

    lumo_ref reply = lumo_ref::adopt(lumo_dictionary_create_reply(message.get()));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY);
    EXPECT_EQ(lumo_dictionary_get_count(reply.get()), 0u);
    message_origin target;
    ASSERT_TRUE(lumo::detail::dictionary_get_reply_target(reply.get(), &target));
    EXPECT_EQ(target.connection, connection);
    // The reply carries the request's own serial, 41, which ties the answer to its question.
    EXPECT_EQ(target.serial, 41u);
    // The reply did not come in on the connection; it only points at it.
    EXPECT_EQ(lumo_dictionary_get_remote_connection(reply.get()), nullptr);
    // With no origin of its own, a reply cannot be replied to in turn.
    EXPECT_EQ(lumo_dictionary_create_reply(reply.get()), nullptr);

    // The reply keeps the connection once the request is gone.
    message.reset();
    // Three references were held, by the fixture, the request and the reply. With the request gone
    // this leaves one, and resetting the reply drops it.
    lumo_release(connection);
    connection = nullptr;
    EXPECT_EQ(destroyed, 0);
    reply.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(received_message, NoReplyForMessagesThatWantNoneOrCameFromNowhere) {
    lumo_ref local = core_test::dictionary();
    EXPECT_EQ(lumo_dictionary_create_reply(local.get()), nullptr);
    EXPECT_FALSE(lumo::detail::dictionary_get_origin(local.get(), nullptr));
    EXPECT_EQ(lumo_dictionary_get_remote_connection(local.get()), nullptr);

    lumo::detail::dictionary_set_origin(message.get(), connection, 7, false);
    // Wanting no reply only blocks the reply; the connection the message came from can still be
    // asked for.
    EXPECT_EQ(lumo_dictionary_create_reply(message.get()), nullptr);
    EXPECT_EQ(lumo_dictionary_get_remote_connection(message.get()), connection);

    lumo_ref text = lumo_ref::adopt(lumo_string_create("x"));
    // Giving a string an origin does not make it a message, so it still gets no reply.
    lumo::detail::dictionary_set_origin(text.get(), connection, 7, true);
    EXPECT_EQ(lumo_dictionary_create_reply(text.get()), nullptr);
    EXPECT_EQ(lumo_dictionary_create_reply(nullptr), nullptr);
    EXPECT_EQ(lumo_dictionary_get_remote_connection(nullptr), nullptr);
}

TEST_F(received_message, SettingTheOriginAgainDropsTheOldConnection) {
    int other_destroyed = 0;
    lumo_object_t other = make_probe(&other_destroyed);
    lumo::detail::dictionary_set_origin(message.get(), other, 1, true);
    // Now the message alone holds `other`, so setting the origin again must release it, taking its
    // count from 1 to 0.
    lumo_release(other);
    lumo::detail::dictionary_set_origin(message.get(), connection, 2, true);
    EXPECT_EQ(other_destroyed, 1);
    EXPECT_EQ(lumo_dictionary_get_remote_connection(message.get()), connection);
}

}  // namespace
