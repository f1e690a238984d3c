// SPDX-License-Identifier: Apache-2.0
// lumo_reply_callback: a closure kept in place or on the heap, moved any
// number of times, runs with the reply it is given and drops what it
// captured exactly once; across a real socket it is the handler a request's
// reply reaches, once.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_reply_callback.h"
#include "service_test_support.h"

namespace {

// Counts the copies of what a closure captured that are still alive.
struct counted {
    explicit counted(std::shared_ptr<int> alive) : alive(std::move(alive)) { ++*this->alive; }
    counted(const counted& other) : alive(other.alive) { ++*alive; }
    counted(counted&& other) noexcept : alive(std::move(other.alive)) {}
    ~counted() {
        if (alive) --*alive;
    }
    std::shared_ptr<int> alive;
};

// A closure of `Padding` bytes of capture besides the count and the log.
template <size_t Padding>
lumo_reply_callback make_callback(const std::shared_ptr<int>& alive, std::vector<lumo_ref>* heard) {
    std::array<char, Padding> padding{};
    padding.fill('p');
    return lumo_reply_callback([c = counted(alive), heard, padding](lumo_object_t reply) {
        EXPECT_EQ(padding.back(), 'p');
        // Kept past the call: the reply is only borrowed for it.
        heard->push_back(lumo_ref::retain(reply));
    });
}

template <size_t Padding>
void moves_run_and_drop_once() {
    auto alive = std::make_shared<int>(0);
    std::vector<lumo_ref> heard;
    lumo_reply_callback first = make_callback<Padding>(alive, &heard);
    EXPECT_EQ(*alive, 1);
    // Through a move constructor, a move assignment and a vector that grows.
    lumo_reply_callback second(std::move(first));
    EXPECT_FALSE(first);
    lumo_reply_callback third;
    third = std::move(second);
    std::vector<lumo_reply_callback> held;
    held.push_back(std::move(third));
    for (int i = 0; i < 8; ++i) held.emplace_back();
    EXPECT_EQ(*alive, 1);
    ASSERT_TRUE(held[0]);
    held[0](lumo_error_timed_out());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].get(), lumo_error_timed_out());
    // Replacing it drops the first closure's capture, and only that.
    held[0] = make_callback<Padding>(alive, &heard);
    EXPECT_EQ(*alive, 1);
    held.clear();
    EXPECT_EQ(*alive, 0);
}

TEST(ReplyCallback, AClosureThatFitsInPlaceMovesRunsAndDropsOnce) {
    // The count, the pointer and padding up to the room kept in place.
    moves_run_and_drop_once<lumo_reply_callback::kInlineBytes - sizeof(counted) - sizeof(void*)>();
}

TEST(ReplyCallback, ALargerClosureMovesRunsAndDropsOnce) {
    moves_run_and_drop_once<4 * lumo_reply_callback::kInlineBytes>();
}

TEST(ReplyCallback, AnEmptyHandlerGivesAnEmptyCallback) {
    EXPECT_FALSE(lumo_reply_callback(lumo_handler_t{}));
    EXPECT_FALSE(lumo_reply_callback(nullptr));
    int calls = 0;
    lumo_reply_callback wrapped{lumo_handler_t([&](lumo_object_t) { ++calls; })};
    ASSERT_TRUE(wrapped);
    wrapped(nullptr);
    EXPECT_EQ(calls, 1);
    wrapped.reset();
    EXPECT_FALSE(wrapped);
}

class ReplyCallbackRoundTrip : public service_test::service_fixture {};

// Each request's callback, in place or on the heap, hears its own reply
// once, and what it captured is gone once it has run.
TEST_F(ReplyCallbackRoundTrip, EachRequestsCallbackHearsItsReplyOnceAndIsDropped) {
    const std::string name = unique_name("callback");
    service_test::peer_process peer(std::vector<std::string>{"serve", name});
    ASSERT_TRUE(peer.ready());
    lumo_connection_t connection = service_test::connect_to(name);
    ASSERT_NE(connection, nullptr);
    auto alive = std::make_shared<int>(0);
    std::vector<lumo_ref> small_heard, large_heard;
    constexpr int kEach = 20;
    for (int i = 0; i < 2 * kEach; ++i) {
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_int64(request, "index", i);
        lumo_reply_callback callback = i % 2 == 0 ? make_callback<8>(alive, &small_heard)
                                                  : make_callback<4 * lumo_reply_callback::kInlineBytes>(alive, &large_heard);
        lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(), std::move(callback));
        lumo_release(request);
    }
    EXPECT_EQ(*alive, 2 * kEach);
    ASSERT_TRUE(service_test::run_until([&] { return small_heard.size() + large_heard.size() == 2 * kEach; }));
    service_test::run_for(0.05);
    EXPECT_EQ(small_heard.size(), static_cast<size_t>(kEach));
    EXPECT_EQ(large_heard.size(), static_cast<size_t>(kEach));
    for (const lumo_ref& reply : small_heard) EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), "index") % 2, 0);
    for (const lumo_ref& reply : large_heard) EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), "index") % 2, 1);
    EXPECT_EQ(*alive, 0);
    lumo_connection_cancel(connection);
    lumo_release(connection);
}

}  // namespace
