// SPDX-License-Identifier: Apache-2.0
// The real agent answers route and expire requests with the replies it
// encoded when it read its policy: a client that frames by hand sends the
// protocol's requests, written with the body writer, and each reply's body
// is byte for byte the encoding of the reply dictionary the policy gives for
// it, before and after a SIGHUP reload.
#include <signal.h>

#include <string>
#include <vector>

#include "agent_test_support.h"
#include "codec/body_writer.h"
#include "codec/wire_codec.h"
#include "lumo/lumo.h"
#include "policy.h"
#include "policy_parser.h"
#include "raw_client.h"

using namespace velk::test;

namespace {

// Between them the entries cover nested maps, arrays, null dictionaries, zero and negative
// intervals, and a message keyed by the empty string. 9007199254740993 is 2^53 + 1, which a double
// cannot hold exactly, so an interval that went through one on only one side would show up as
// differing bytes.
const char* const first_policy = R"({
  "route": {
    "default":  { "dictionary": { "level": "route default" }, "callbackInterval": 300 },
    "chats":    { "chat-A": { "dictionary": { "level": "chat-A", "hops": [1, 2.5, null] }, "callbackInterval": 60 },
                  "chat-B": { "dictionary": null, "callbackInterval": -5 } },
    "messages": { "msg-1":  { "dictionary": { "level": "msg-1", "nested": { "deeper": { "x": true } } },
                              "callbackInterval": -1 },
                  "":       { "dictionary": { "level": "empty GUID" }, "callbackInterval": 0 } }
  },
  "expire": {
    "default":  { "dictionary": { "level": "expire default" }, "callbackInterval": 3600 },
    "messages": { "msg-1":  { "dictionary": { "level": "expire msg-1" }, "callbackInterval": 9007199254740993 } }
  }
})";

const char* const second_policy = R"({
  "route":  { "default": { "dictionary": { "level": "reloaded" }, "callbackInterval": 7 } },
  "expire": { "default": { "dictionary": { "level": "reloaded", "text": "gr\u00fc\u00df" }, "callbackInterval": 8 } }
})";

// One question, from which both request builders work. A null guid or chat leaves the key out,
// while "" sends it with an empty value, and the first policy tells the two apart.
struct asked {
    velk::protocol::command command;
    const char* guid;
    const char* chat;
    // Unsigned, so that widening to int64 keeps the value: 0xFFFFFFFF is sent as 4294967295, not
    // as -1.
    uint32_t error;
};

// Reports a failed encoding without ending the test, since a function that returns a value cannot
// use ASSERT_TRUE.
std::string encoding_of(lumo_object_t value) {
    std::string out;
    std::string why;
    EXPECT_TRUE(lumo::wire::encode(value, out, 64, &why)) << why;
    return out;
}

// The request as the library builds it, as a dictionary.
lumo_ref request_dictionary(const asked& a) {
    lumo_ref d = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    const bool route = a.command == velk::protocol::command::route;
    lumo_dictionary_set_string(d.get(), "command", route ? "route" : "expire");
    // A route carries its error even when it is 0; an expire request has neither error nor chat.
    if (route) lumo_dictionary_set_int64(d.get(), "error", a.error);
    if (a.guid != nullptr) lumo_dictionary_set_string(d.get(), "GUID", a.guid);
    if (route && a.chat != nullptr) lumo_dictionary_set_string(d.get(), "chatGUID", a.chat);
    return d;
}

// The same request written directly, with keys encoded once.
struct request_writer {
    lumo_ref command = lumo_ref::adopt(lumo_encoded_key_create("command", nullptr));
    lumo_ref error = lumo_ref::adopt(lumo_encoded_key_create("error", nullptr));
    lumo_ref guid = lumo_ref::adopt(lumo_encoded_key_create("GUID", nullptr));
    lumo_ref chat = lumo_ref::adopt(lumo_encoded_key_create("chatGUID", nullptr));
    lumo_body body;

    // Returns a reference to the writer's own buffer, which the next call overwrites, so a body
    // must be sent or compared before another is written.
    const std::string& write(const asked& a) {
        const bool route = a.command == velk::protocol::command::route;
        lumo_body_reset(&body);
        // The map's size goes first, so this count has to agree with the pairs written below: a
        // route with GUID and chat gives 1 + 1 + 1 + 1 = 4, an expire with a GUID 2. The pairs
        // follow the order in request_dictionary, because the two encodings are compared byte for
        // byte.
        lumo_body_begin_map(&body, 1 + (route ? 1 : 0) + (a.guid ? 1 : 0) + (route && a.chat ? 1 : 0));
        lumo_body_write_key(&body, command.get());
        lumo_body_write_text(&body, route ? "route" : "expire");
        if (route) {
            lumo_body_write_key(&body, error.get());
            lumo_body_write_int64(&body, a.error);
        }
        if (a.guid != nullptr) {
            lumo_body_write_key(&body, guid.get());
            lumo_body_write_text(&body, a.guid);
        }
        if (route && a.chat != nullptr) {
            lumo_body_write_key(&body, chat.get());
            lumo_body_write_text(&body, a.chat);
        }
        const char* why = nullptr;
        EXPECT_TRUE(lumo_body_is_complete(&body, &why)) << why;
        return body.bytes;
    }
};

class AgentEncodedReplies : public agent_test {};

TEST_F(AgentEncodedReplies, EachReplyIsTheEncodingOfItsReplyDictionaryBeforeAndAfterAReload) {
    using velk::protocol::command;
    const std::string path = write_policy("policy.json", first_policy);
    child_process& agent = start_agent({"--policy", path});
    raw_client client(socket_path());
    ASSERT_TRUE(client.connected());
    // The hellos are exchanged before any request, so that each later read_frame finds a reply and
    // not the agent's greeting.
    ASSERT_TRUE(client.send(raw_hello_bytes()));
    const std::optional<raw_frame> hello = client.read_frame(hang_guard_seconds);
    ASSERT_TRUE(hello && hello->kind == raw_hello);

    // "msg-1" with "chat-A" matches both a message and a chat entry, "other" with "chat-B" only a
    // chat whose dictionary is null, and "unknown" nothing but the default.
    const std::vector<asked> questions{
        {command::route, nullptr, nullptr, 0},      {command::route, nullptr, "chat-A", 0},
        {command::route, "other", "chat-B", 17},    {command::route, "msg-1", "chat-A", 0xFFFFFFFFu},
        {command::route, "", nullptr, 0},           {command::route, "unknown", "unknown", 3},
        {command::expire, nullptr, nullptr, 0},     {command::expire, "msg-1", nullptr, 0},
        {command::expire, "unknown", nullptr, 0}};
    request_writer writer;
    // Runs on across the reload, since the connection stays the same: 1 to 9 for the first policy,
    // 10 to 18 for the second.
    uint64_t serial = 0;
    for (const char* text : {first_policy, second_policy}) {
        SCOPED_TRACE(text == first_policy ? "first policy" : "after the reload");
        if (text == second_policy) {
            // The file must be in place before the signal, and the log line seen before the next
            // request; otherwise the agent could still answer from the first policy.
            write_file(path, second_policy);
            agent.send_signal(SIGHUP);
            ASSERT_TRUE(agent.wait_for_error_text("SIGHUP: policy reloaded from " + path, hang_guard_seconds))
                << agent.errors();
        }
        std::string error;
        // The expected answers come from the agent's own parser and matcher, run in this process.
        // The test therefore checks the bytes sent and that the reload took effect, not which
        // entry ought to win.
        const std::shared_ptr<const velk::agent::policy> parsed = velk::agent::parse_policy(text, path, error);
        ASSERT_TRUE(parsed) << error;
        for (const asked& a : questions) {
            SCOPED_TRACE(std::string(a.guid ? a.guid : "(no GUID)") + " / " + (a.chat ? a.chat : "(no chat)"));
            const lumo_ref request = request_dictionary(a);
            const std::string& body = writer.write(a);
            EXPECT_EQ(body, encoding_of(request.get()));
            // One request is outstanding at a time, so the next frame has to be its reply, and the
            // serial confirms it.
            ASSERT_TRUE(client.send(raw_request_bytes(++serial, body)));
            const std::optional<raw_frame> reply = client.read_frame(hang_guard_seconds);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->kind, raw_reply);
            EXPECT_EQ(reply->reply, serial);
            // What the agent made per request before: a reply dictionary
            // with the answer written into it.
            lumo_ref expected = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
            velk::agent::write_answer(expected.get(), a.command,
                                      velk::agent::match_answer(*parsed, a.command, a.guid, a.chat));
            EXPECT_EQ(reply->body, encoding_of(expected.get()));
        }
    }
    EXPECT_EQ(agent.errors().find("closing connection"), std::string::npos) << agent.errors();
}

}  // namespace
