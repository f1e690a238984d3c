// SPDX-License-Identifier: Apache-2.0
// Every row of the table of msgpack forms (tests/support/wire_forms.h)
// through a real socket, in both directions, on one connection each:
//
// - the library's side: a peer process that frames by hand answers each
//   request with the row's bytes as the reply body; the row reads back as
//   its value, or only its own request ends with a "malformed" error;
// - the serving side: a raw client sends each row as a request to a peer
//   process serving with the platform, which echoes the request; the row
//   comes back as its value, or as an error frame answering that request.
//
// Either way the request sent beside each row is answered, and the
// connection stays for the whole table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/wire_codec.h"
#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "orv/OrvFoundation.h"
#include "raw_client.h"
#include "service_test_support.h"
#include "wire_forms.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_until;
using velk::test::raw_client;
using velk::test::raw_frame;
using velk::test::wire_form;

// A row's value as the one entry of a body: {"v": value}, the value at byte 3.
const std::string kEntryPrefix = "\x81\xa1v";

class WireForms : public service_test::service_fixture {};

lumo_ref request_with_guid(const char* guid) {
    lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_string(request.get(), "command", "ping");
    if (guid != nullptr) lumo_dictionary_set_string(request.get(), "GUID", guid);
    return request;
}

TEST_F(WireForms, RepliesInEveryFormReadBackOrFailOnlyTheirRequest) {
    const std::string name = unique_name("hex");
    peer_process peer({"hex-replies", name});
    ASSERT_TRUE(peer.ready());
    lumo_connection_t connection = service_test::connect_to(name);
    ASSERT_NE(connection, nullptr);
    // Shared with the handler, which the connection may outlive a failed
    // assertion with.
    auto lost = std::make_shared<int>(0);
    OrvLumoConfigureConnection(connection, [lost] { ++*lost; }, nullptr);

    const auto& forms = velk::test::wire_forms();
    reply_log replies;
    for (size_t i = 0; i < forms.size(); ++i) {
        const wire_form& form = forms[i];
        const std::string hex = velk::test::to_hex(kEntryPrefix + form.bytes);
        lumo_ref row = request_with_guid(hex.c_str());
        lumo_ref beside = request_with_guid(nullptr);
        const int tag = static_cast<int>(2 * i);
        lumo_connection_send_message_with_reply(connection, row.get(), lumo_get_main_queue(), replies.handler(tag));
        lumo_connection_send_message_with_reply(connection, beside.get(), lumo_get_main_queue(),
                                                replies.handler(tag + 1));
        ASSERT_TRUE(run_until([&] { return replies.calls(tag) == 1 && replies.calls(tag + 1) == 1; })) << form.name;

        lumo_object_t got = replies.at(tag)[0].object;
        if (form.expected) {
            EXPECT_EQ(lumo_get_type(got), LUMO_TYPE_DICTIONARY) << form.name;
            EXPECT_TRUE(velk::test::same_value(lumo_dictionary_get_value(got, "v"), form.expected.get())) << form.name;
        } else {
            EXPECT_EQ(lumo_get_type(got), LUMO_TYPE_ERROR) << form.name;
            EXPECT_STREQ(lumo_error_get_code(got), LUMO_ERROR_CODE_MALFORMED) << form.name;
            EXPECT_STREQ(lumo_dictionary_get_string(got, LUMO_ERROR_KEY_DESCRIPTION),
                         ("malformed reply: " + velk::test::refusal_text(form, kEntryPrefix.size())).c_str())
                << form.name;
        }
        lumo_object_t pong = replies.at(tag + 1)[0].object;
        EXPECT_EQ(lumo_get_type(pong), LUMO_TYPE_DICTIONARY) << form.name;
        EXPECT_TRUE(lumo_dictionary_get_bool(pong, "pong")) << form.name;
        EXPECT_EQ(*lost, 0) << form.name;
    }
    lumo_connection_cancel(connection);
    lumo_release(connection);
}

// The next frame answering `serial`, which must be among the next two.
struct answers {
    std::optional<raw_frame> first, second;
    const raw_frame* to(uint64_t serial) const {
        if (first && first->reply == serial) return &*first;
        if (second && second->reply == serial) return &*second;
        return nullptr;
    }
};

TEST_F(WireForms, RequestsInEveryFormReadBackOrAreAnsweredWithAnError) {
    const std::string name = unique_name("echo");
    peer_process peer({"serve", name});
    ASSERT_TRUE(peer.ready());
    raw_client client(dir() + "/" + name);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(velk::test::raw_hello_bytes()));
    const std::optional<raw_frame> hello = client.read_frame(service_test::kHangGuardSeconds);
    ASSERT_TRUE(hello && hello->kind == velk::test::raw_hello);

    const std::string ping = "\x81\xa7" "command" "\xa4" "ping";
    uint64_t serial = 0;
    for (const wire_form& form : velk::test::wire_forms()) {
        const uint64_t row = ++serial;
        const uint64_t beside = ++serial;
        ASSERT_TRUE(client.send(velk::test::raw_request_bytes(row, kEntryPrefix + form.bytes) +
                                velk::test::raw_request_bytes(beside, ping)));
        answers got{client.read_frame(service_test::kHangGuardSeconds),
                    client.read_frame(service_test::kHangGuardSeconds)};
        const raw_frame* answer = got.to(row);
        ASSERT_NE(answer, nullptr) << form.name;
        if (form.expected) {
            ASSERT_EQ(answer->kind, velk::test::raw_reply) << form.name;
            lumo_ref echo = lumo_ref::adopt(lumo::wire::decode(answer->body.data(), answer->body.size(), 64, nullptr));
            EXPECT_TRUE(velk::test::same_value(lumo_dictionary_get_value(echo.get(), "v"), form.expected.get()))
                << form.name;
        } else {
            ASSERT_EQ(answer->kind, velk::test::raw_error) << form.name;
            EXPECT_EQ(answer->flags, 0) << form.name;
            EXPECT_EQ(velk::test::raw_str_body(answer->body),
                      "malformed message: " + velk::test::refusal_text(form, kEntryPrefix.size()))
                << form.name;
        }
        const raw_frame* pong = got.to(beside);
        ASSERT_NE(pong, nullptr) << form.name;
        EXPECT_EQ(pong->kind, velk::test::raw_reply) << form.name;
    }

    // A message that wants no reply is dropped alone: the next request's
    // reply is the next frame.
    const wire_form* timestamp = nullptr;
    for (const wire_form& form : velk::test::wire_forms()) {
        if (form.name == "timestamp 32") timestamp = &form;
    }
    ASSERT_NE(timestamp, nullptr);
    const uint64_t dropped = ++serial;
    const uint64_t asked = ++serial;
    ASSERT_TRUE(client.send(
        velk::test::raw_frame_bytes(velk::test::raw_message, 0, dropped, 0, kEntryPrefix + timestamp->bytes) +
        velk::test::raw_request_bytes(asked, ping)));
    const std::optional<raw_frame> next = client.read_frame(service_test::kHangGuardSeconds);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind, velk::test::raw_reply);
    EXPECT_EQ(next->reply, asked);
}

}  // namespace
