// SPDX-License-Identifier: Apache-2.0
// Answering with a reply encoded ahead of time, over a real socket: the client
// hears the dictionary that was encoded; what is not a request waiting for a
// reply, or not an encoded dictionary, is refused with false and sends
// nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_encoded.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "service_test_support.h"

namespace {

using service_test::reply_log;
using service_test::run_until;
using service_test::description;

class EncodedReply : public service_test::service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        answer_ = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
        lumo_ref nested = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
        lumo_dictionary_set_string(nested.get(), "service", "iMessage");
        lumo_dictionary_set_value(answer_.get(), "__kVelkMessageServicesRoutingDictionaryKey", nested.get());
        lumo_dictionary_set_int64(answer_.get(), "__kVelkMessageServicesCallbackIntervalKey", -300);
        encoded_answer_ = lumo_ref::adopt(lumo_encoded_value_create(answer_.get(), nullptr));
        ASSERT_TRUE(encoded_answer_);
        lumo_ref list = lumo_ref::adopt(lumo_array_create(nullptr, 0));
        encoded_array_ = lumo_ref::adopt(lumo_encoded_value_create(list.get(), nullptr));
        name_ = unique_name("encoded");
        listener_ = lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [this](lumo_connection_t client) {
            lumo_connection_set_message_handler(client, [this](lumo_object_t message) { on_message(message); });
        });
        ASSERT_NE(listener_, nullptr);
        client_ = service_test::connect_to(name_);
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        if (client_ != nullptr) lumo_connection_cancel(client_);
        client_ = lumo_release(client_);
        if (listener_ != nullptr) lumo_listener_destroy(listener_);
        service_fixture::TearDown();
    }

    // What the serving side saw of each message: whether it expects a reply,
    // and what each answer call returned, in order.
    struct seen {
        bool expects_reply = false;
        std::vector<bool> answered;
    };

    void on_message(lumo_object_t message) {
        seen s;
        s.expects_reply = lumo_message_expects_reply(message);
        // Neither a plain dictionary nor an encoded array is a reply.
        s.answered.push_back(lumo_connection_send_encoded_reply(message, answer_.get()));
        s.answered.push_back(lumo_connection_send_encoded_reply(message, encoded_array_.get()));
        s.answered.push_back(lumo_connection_send_encoded_reply(message, encoded_answer_.get()));
        seen_.push_back(s);
    }

    lumo_ref answer_, encoded_answer_, encoded_array_;
    std::string name_;
    lumo_listener_t listener_ = nullptr;
    lumo_connection_t client_ = nullptr;
    std::vector<seen> seen_;
};

TEST_F(EncodedReply, ARequestHearsTheEncodedDictionaryAndAnythingElseIsRefused) {
    const lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_string(request.get(), "command", "route");
    // A message that expects no reply first, then a request.
    lumo_connection_send_message(client_, request.get());
    reply_log replies;
    lumo_connection_send_message_with_reply(client_, request.get(), lumo_get_main_queue(), replies.handler(0));
    ASSERT_TRUE(run_until([&] { return replies.total() == 1; }));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_FALSE(seen_[0].expects_reply);
    EXPECT_EQ(seen_[0].answered, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(seen_[1].expects_reply);
    EXPECT_EQ(seen_[1].answered, (std::vector<bool>{false, false, true}));
    ASSERT_EQ(replies.at(0)[0].type, LUMO_TYPE_DICTIONARY);
    EXPECT_EQ(description(replies.at(0)[0].object), description(answer_.get()));
    // One reply only: the refused calls sent nothing.
    service_test::run_for(0.05);
    EXPECT_EQ(replies.calls(0), 1);
    // Nothing made here is a request.
    EXPECT_FALSE(lumo_message_expects_reply(request.get()));
    EXPECT_FALSE(lumo_message_expects_reply(nullptr));
    EXPECT_FALSE(lumo_connection_send_encoded_reply(request.get(), encoded_answer_.get()));
}

}  // namespace
