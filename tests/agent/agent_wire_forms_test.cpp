// SPDX-License-Identifier: Apache-2.0
// A client that frames by hand asks the real agent with every row of the
// table of msgpack forms (tests/support/wire_forms.h), all on one
// connection. A row the platform can hold reaches the agent as its value:
// a text as the command, which the agent's refusal quotes back; any other
// kind as the GUID, which the agent's refusal names the kind of. A row it
// cannot hold is answered with an error frame naming the refused value and
// its offset in the request. Each row's neighbour, an ordinary route
// request, is answered, and the connection stays.
#include <string>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "agent_test_support.h"
#include "lumo/lumo.h"
#include "raw_client.h"
#include "wire_forms.h"

using namespace velk::test;

namespace {

// The request bodies a row goes in, by hand: {"command": value} and
// {"command": "route", "GUID": value}; the value follows the prefix.
const std::string kAsCommand = "\x81\xa7" "command";
const std::string kAsGuid = "\x82\xa7" "command" "\xa5" "route" "\xa4" "GUID";
const std::string kRoute = "\x82\xa7" "command" "\xa5" "route" "\xa4" "GUID" "\xa3" "m-1";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class AgentWireForms : public agent_test {};

TEST_F(AgentWireForms, EveryFormIsReadOrAnsweredWithAnErrorOnOneConnection) {
    start_agent();
    raw_client client(socket_path());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(raw_hello_bytes()));
    const std::optional<raw_frame> hello = client.read_frame(hang_guard_seconds);
    ASSERT_TRUE(hello && hello->kind == raw_hello);

    uint64_t serial = 0;
    for (const wire_form& form : wire_forms()) {
        const bool text = form.expected && lumo_get_type(form.expected.get()) == LUMO_TYPE_STRING;
        const std::string& prefix = text ? kAsCommand : kAsGuid;
        const uint64_t row = ++serial;
        const uint64_t beside = ++serial;
        ASSERT_TRUE(client.send(raw_request_bytes(row, prefix + form.bytes) + raw_request_bytes(beside, kRoute)));
        std::optional<raw_frame> first = client.read_frame(hang_guard_seconds);
        std::optional<raw_frame> second = client.read_frame(hang_guard_seconds);
        ASSERT_TRUE(first && second) << form.name;
        // The agent serves a connection's requests in order.
        ASSERT_EQ(first->reply, row) << form.name;
        ASSERT_EQ(second->reply, beside) << form.name;
        if (!form.expected) {
            EXPECT_EQ(first->kind, raw_error) << form.name;
            EXPECT_EQ(raw_str_body(first->body), "malformed message: " + refusal_text(form, prefix.size()))
                << form.name;
        } else if (text) {
            EXPECT_EQ(first->kind, raw_reply) << form.name;
            const std::string quoted =
                std::string("unknown command \"") + lumo_string_get_string_ptr(form.expected.get()) + "\"";
            EXPECT_TRUE(contains(first->body, quoted)) << form.name;
        } else {
            EXPECT_EQ(first->kind, raw_reply) << form.name;
            const std::string kind = lumo_type_get_name(lumo_get_type(form.expected.get()));
            EXPECT_TRUE(contains(first->body, "\"GUID\" must be a string, not " + kind)) << form.name;
        }
        EXPECT_EQ(second->kind, raw_reply) << form.name;
        EXPECT_TRUE(contains(second->body, VelkMessageServicesCallbackIntervalKey)) << form.name;
    }
    EXPECT_EQ(agent_->errors().find("closing connection"), std::string::npos) << agent_->errors();
}

}  // namespace
