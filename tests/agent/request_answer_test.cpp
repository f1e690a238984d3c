// SPDX-License-Identifier: Apache-2.0
// Answering one request from a policy: the reply's entries, and requests
// that cannot be answered.
#include <gtest/gtest.h>

#include <string>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "policy_parser.h"
#include "protocol/agent_vocabulary.h"
#include "request_answer.h"

using namespace velk::agent;

namespace {

// Parses the small policy that the tests answer from. Each command has a default and one specific
// entry, and their intervals all differ (300, -7, 3600 and 5), so the interval in a reply tells
// which entry was chosen.
std::shared_ptr<const policy> test_policy() {
    std::string error;
    auto parsed = parse_policy(R"({
      "route": { "default": { "dictionary": { "r": "default" }, "callbackInterval": 300 },
                 "chats": { "c": { "dictionary": { "r": "chat" }, "callbackInterval": -7 } } },
      "expire": { "default": { "dictionary": { "e": 1 }, "callbackInterval": 3600 },
                  "messages": { "gone": { "dictionary": null, "callbackInterval": 5 } } } })",
                               "test.json", error);
    // A failed ASSERT_TRUE returns without a value, which a function that returns the policy
    // cannot do, so the check is an EXPECT_TRUE that prints the parser's message.
    EXPECT_TRUE(parsed) << error;
    return parsed;
}

// A request built entry by entry; a null value leaves the entry out.
lumo_ref request(std::initializer_list<std::pair<const char*, lumo_ref>> entries) {
    lumo_ref dictionary = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    for (const auto& [key, value] : entries) lumo_dictionary_set_value(dictionary.get(), key, value.get());
    return dictionary;
}
// These helpers hand each new object straight to a lumo_ref, so no test releases one by hand.
lumo_ref text(const char* t) { return lumo_ref::adopt(lumo_string_create(t)); }
lumo_ref integer(int64_t v) { return lumo_ref::adopt(lumo_int64_create(v)); }
lumo_ref empty_reply() { return lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0)); }

}  // namespace

// The chat "c" has an entry of its own, so the reply must hold "chat" and -7, not the route
// default's "default" and 300.
TEST(RequestAnswer, RouteReplyCarriesDictionaryAndSignedInterval) {
    auto p = test_policy();
    lumo_ref reply = empty_reply();
    // The outcome borrows its texts from the request, so the request is kept.
    const lumo_ref asked =
        request({{"command", text("route")}, {"error", integer(4294967295)}, {"chatGUID", text("c")}});
    // The second argument writes the reply to a status request. A route never needs it, so null is
    // passed.
    const request_outcome outcome = answer_request(*p, nullptr, asked.get(), reply.get());
    ASSERT_TRUE(outcome.answer) << outcome.problem;
    // 4294967295 is the greatest error code accepted. It must come back as that number, not
    // narrowed to 32 signed bits, which would make it -1.
    EXPECT_EQ(outcome.fields.error, 4294967295);
    EXPECT_STREQ(lumo_dictionary_get_string(lumo_dictionary_get_value(reply.get(), VelkMessageServicesRoutingDictionaryKey),
                                            "r"),
                 "chat");
    // The type is checked before the value is read, so that an interval stored as another kind of
    // number fails here.
    lumo_object_t interval = lumo_dictionary_get_value(reply.get(), VelkMessageServicesCallbackIntervalKey);
    ASSERT_EQ(lumo_get_type(interval), LUMO_TYPE_INT64);
    EXPECT_EQ(lumo_int64_get_value(interval), -7);
    // The two entries are the dictionary and the interval: nothing from the request, such as its
    // error code, is copied into the reply.
    EXPECT_EQ(lumo_dictionary_get_count(reply.get()), 2u);
    EXPECT_EQ(describe_outcome(outcome),
              "route GUID none, chat \"c\", error 4294967295: answered from /route/chats/c, interval -7");
}

// With no GUID in the request the expire default answers, which gives "e" 1 and interval 3600.
TEST(RequestAnswer, ExpireReplyUsesItsOwnKey) {
    auto p = test_policy();
    lumo_ref reply = empty_reply();
    // The request may be a temporary here because the outcome is read within the same expression,
    // before the request is released.
    ASSERT_TRUE(answer_request(*p, nullptr, request({{"command", text("expire")}}).get(), reply.get()).answer);
    EXPECT_EQ(lumo_dictionary_get_int64(lumo_dictionary_get_value(reply.get(), VelkMessageServicesExpireStateDictionaryKey),
                                        "e"),
              1);
    // The state must not also appear under the key of a route reply.
    EXPECT_EQ(lumo_dictionary_get_value(reply.get(), VelkMessageServicesRoutingDictionaryKey), nullptr);
    EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), VelkMessageServicesCallbackIntervalKey), 3600);
}

// The message "gone" has a null dictionary in the policy. That is still an answer: the
// dictionary's entry is left out and the interval is sent.
TEST(RequestAnswer, AnswerWithoutDictionaryLeavesTheEntryOut) {
    auto p = test_policy();
    lumo_ref reply = empty_reply();
    ASSERT_TRUE(answer_request(*p, nullptr, request({{"command", text("expire")}, {"GUID", text("gone")}}).get(), reply.get())
                    .answer);
    EXPECT_EQ(lumo_dictionary_get_value(reply.get(), VelkMessageServicesExpireStateDictionaryKey), nullptr);
    // 5 is the interval of "gone" itself. The default's 3600 here would mean that a null
    // dictionary had been taken for no match.
    EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), VelkMessageServicesCallbackIntervalKey), 5);
}

TEST(RequestAnswer, UnknownEntriesAreIgnored) {
    auto p = test_policy();
    lumo_ref reply = empty_reply();
    EXPECT_TRUE(answer_request(*p, nullptr, request({{"command", text("route")}, {"extra", integer(1)}}).get(), reply.get())
                    .answer);
}

// A status reply is filled in by the callback instead of from the policy, so the policy passed in
// plays no part in what the reply holds.
TEST(RequestAnswer, StatusIsWrittenByTheServerAndAsksAboutNoMessage) {
    auto p = test_policy();
    lumo_ref reply = empty_reply();
    int written = 0;
    // A GUID of the wrong kind does not matter: status reads no GUID.
    const lumo_ref asked = request({{"command", text("status")}, {"GUID", integer(3)}});
    const request_outcome outcome = answer_request(
        *p,
        [&](lumo_object_t into) {
            // Counted, so that a second call is noticed even though it would leave the same entry
            // in the reply.
            ++written;
            lumo_dictionary_set_int64(into, "written", 1);
        },
        asked.get(), reply.get());
    // A status request is answered without a policy entry, so success shows in "answered" while
    // "answer" stays null. Code that tests only "answer" would take it for a refusal.
    EXPECT_TRUE(outcome.answered) << outcome.problem;
    EXPECT_EQ(outcome.answer, nullptr);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(lumo_dictionary_get_int64(reply.get(), "written"), 1);
    EXPECT_EQ(lumo_dictionary_get_value(reply.get(), VelkMessageServicesCallbackIntervalKey), nullptr);
    EXPECT_EQ(describe_outcome(outcome), "status: answered");
}

// One request that must be refused, with the exact text of the refusal. The request is made by a
// function so that it is built when its test runs, not when the cases are registered before main.
struct refused_case {
    const char* name;
    std::function<lumo_ref()> make;
    const char* problem;
};

class RefusedRequest : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedRequest, ReplyCarriesOnlyTheError) {
    auto p = test_policy();
    lumo_ref reply = empty_reply();
    // Kept in a variable until the end of the test, since describe_outcome reads the outcome after
    // the call that made it.
    const lumo_ref asked = GetParam().make();
    const request_outcome outcome = answer_request(*p, nullptr, asked.get(), reply.get());
    EXPECT_FALSE(outcome.answered);
    EXPECT_EQ(outcome.answer, nullptr);
    EXPECT_EQ(outcome.problem, GetParam().problem);
    EXPECT_STREQ(lumo_dictionary_get_string(reply.get(), velk::protocol::kRefusalKey), GetParam().problem);
    // The refusal is the sole entry: no dictionary or interval may be left beside it.
    EXPECT_EQ(lumo_dictionary_get_count(reply.get()), 1u);
    EXPECT_EQ(describe_outcome(outcome), std::string("refused a request: ") + GetParam().problem);
}

// The last argument names each test after its case, as in
// Cases/RefusedRequest.ReplyCarriesOnlyTheError/Unknown. GoogleTest therefore needs names that are
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequest,
    ::testing::Values(
        refused_case{"Unknown", [] { return request({{"command", text("reroute")}}); },
                     "unknown command \"reroute\" (expected \"route\", \"expire\" or \"status\")"},
        refused_case{"Missing", [] { return request({{"GUID", text("g")}}); },
                     "missing command (\"command\" must be \"route\", \"expire\" or \"status\")"},
        refused_case{"CommandNotText", [] { return request({{"command", integer(1)}}); },
                     "\"command\" must be a string, not int64"},
        refused_case{"GuidNotText", [] { return request({{"command", text("expire")}, {"GUID", integer(2)}}); },
                     "\"GUID\" must be a string, not int64"},
        refused_case{"ChatNotText",
                     [] {
                         return request({{"command", text("route")},
                                         {"chatGUID", lumo_ref::adopt(lumo_bool_create(true))}});
                     },
                     "\"chatGUID\" must be a string, not bool"},
        refused_case{"ErrorNotInteger", [] { return request({{"command", text("route")}, {"error", text("0")}}); },
                     "\"error\" must be an integer, not string"},
        // A caller's code is 32 bits, sent zero- or sign-extended; a wider
        // value is refused and named as it came.
        refused_case{"ErrorPastTheUnsignedCodes",
                     [] { return request({{"command", text("route")}, {"error", integer(4294967296)}}); },
                     "\"error\" must be a 32-bit code (-2147483648 to 4294967295), not 4294967296"},
        refused_case{"ErrorBelowTheSignedCodes",
                     [] { return request({{"command", text("route")}, {"error", integer(-2147483649)}}); },
                     "\"error\" must be a 32-bit code (-2147483648 to 4294967295), not -2147483649"},
        refused_case{"ErrorUnsignedPastInt64",
                     [] {
                         // 1 << 63 is 9223372036854775808, one more than an int64 can hold, so it
                         // has to be sent as a uint64. Read as signed it would turn negative, and
                         // the refusal must show it as it was sent.
                         return request({{"command", text("route")},
                                         {"error", lumo_ref::adopt(lumo_uint64_create(uint64_t{1} << 63))}});
                     },
                     "\"error\" must be a 32-bit code (-2147483648 to 4294967295), not 9223372036854775808"},
        refused_case{"NotADictionary", [] { return text("route"); }, "a request must be a dictionary, not string"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return info.param.name; });
