// SPDX-License-Identifier: Apache-2.0
// Policy files: parsing, the errors they give, and matching answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "built_in_policy.h"
#include "policy_parser.h"

using namespace velk;
using namespace velk::agent;

namespace {

// A policy whose answers can be told apart by their interval.
const char* const three_level_policy = R"({
  "route": {
    "default":  { "dictionary": { "level": "default" }, "callbackInterval": 1 },
    "chats":    { "chat-A": { "dictionary": { "level": "chat" }, "callbackInterval": 2 } },
    "messages": { "msg-1":  { "dictionary": { "level": "message" }, "callbackInterval": 3 },
                  "":       { "dictionary": { "level": "empty GUID" }, "callbackInterval": 4 } }
  },
  "expire": {
    "default":  { "dictionary": { "level": "default" }, "callbackInterval": 10 },
    "messages": { "msg-1": { "dictionary": null, "callbackInterval": 30 } }
  }
})";

// Parses text that has to be valid and shows the parser's error if it isn't. A function that
// returns a value cannot use ASSERT, so a failure is recorded and null still comes back: a caller
// that dereferences the result must ASSERT it first. The name "test.json" is only the label put in
// front of errors; no such file is opened.
std::shared_ptr<const policy> parse_ok(const std::string& text) {
    std::string error;
    auto parsed = parse_policy(text, "test.json", error);
    EXPECT_TRUE(parsed) << error;
    return parsed;
}

}  // namespace

// One lookup in three_level_policy. A null guid or chat means the request gave none, while "" is a
// GUID that was given. The interval stands for the whole answer: 1, 2, 3, 4, 10 and 30 each occur
// once in that policy, so the number alone tells which entry was picked.
struct match_case {
    velk::protocol::command command;
    const char* guid;
    const char* chat;
    int64_t interval;
};

class PolicyMatch : public ::testing::TestWithParam<match_case> {};

TEST_P(PolicyMatch, MostSpecificAnswerWins) {
    auto parsed = parse_ok(three_level_policy);
    ASSERT_TRUE(parsed);
    const match_case& c = GetParam();
    // For example route with "msg-1" and "chat-A" matches both the chat entry (2) and the message
    // entry (3), and 3 has to come back.
    EXPECT_EQ(match_answer(*parsed, c.command, c.guid, c.chat).callback_interval, c.interval);
}

// The route rows go from no match to the most specific one, then expire repeats the idea without
// chats. "msg-1" stands under both commands with different intervals, 3 and 30, so a lookup in the
// wrong command's table would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyMatch,
    ::testing::Values(match_case{velk::protocol::command::route, nullptr, nullptr, 1},     // nothing given
                      match_case{velk::protocol::command::route, "other", "other", 1},     // nothing matches
                      match_case{velk::protocol::command::route, nullptr, "chat-A", 2},    // chat only
                      match_case{velk::protocol::command::route, "other", "chat-A", 2},    // unknown message, known chat
                      match_case{velk::protocol::command::route, "msg-1", nullptr, 3},     // message only
                      match_case{velk::protocol::command::route, "msg-1", "chat-A", 3},    // message beats chat
                      match_case{velk::protocol::command::route, "", nullptr, 4},          // empty GUID is a GUID
                      match_case{velk::protocol::command::expire, nullptr, nullptr, 10},
                      match_case{velk::protocol::command::expire, "msg-1", nullptr, 30},
                      match_case{velk::protocol::command::expire, "other", "chat-A", 10},  // chats do not apply
                      match_case{velk::protocol::command::expire, "msg-2", nullptr, 10}));

// A null dictionary is an answer in its own right, not a gap to be filled from the default: the
// entry for msg-1 still wins, and only its dictionary is absent.
TEST(Policy, AnswerWithNullDictionaryHasNone) {
    auto parsed = parse_ok(three_level_policy);
    ASSERT_TRUE(parsed);
    const policy_answer& answer = match_answer(*parsed, velk::protocol::command::expire, "msg-1", nullptr);
    EXPECT_FALSE(answer.dictionary);
    // The origin is the path of the entry within the policy, which proves the answer came from the
    // message entry and not from /expire/default.
    EXPECT_EQ(answer.origin, "/expire/messages/msg-1");
}

TEST(Policy, JsonKindsBecomeLumoKinds) {
    // The two large numbers sit at the edges of the integer types: 18446744073709551615 is the
    // largest unsigned 64-bit value and 9223372036854775807 the largest signed one. The interval
    // of -1 shows that negative intervals are accepted.
    auto parsed = parse_ok(R"({
      "route": { "default": { "dictionary": {
          "text": "t", "small": -5, "big": 18446744073709551615, "limit": 9223372036854775807,
          "yes": true, "ratio": 0.5, "list": [1, "two", null], "nested": { "inner": {} }, "nothing": null },
        "callbackInterval": -1 } },
      "expire": { "default": { "dictionary": {}, "callbackInterval": 0 } } })");
    ASSERT_TRUE(parsed);
    const policy_answer& answer = parsed->route.fallback;
    lumo_object_t d = answer.dictionary.get();
    EXPECT_EQ(answer.callback_interval, -1);
    EXPECT_EQ(lumo_get_type(d), LUMO_TYPE_DICTIONARY);
    EXPECT_STREQ(lumo_dictionary_get_string(d, "text"), "t");
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d, "small")), LUMO_TYPE_INT64);
    EXPECT_EQ(lumo_dictionary_get_int64(d, "small"), -5);
    // Too large for a signed 64-bit integer, so it must become unsigned rather than wrap to -1 or
    // turn into a double.
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d, "big")), LUMO_TYPE_UINT64);
    EXPECT_EQ(lumo_dictionary_get_uint64(d, "big"), UINT64_MAX);
    // The largest value that still fits stays signed; unsigned is for what lies beyond it.
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d, "limit")), LUMO_TYPE_INT64);
    EXPECT_EQ(lumo_dictionary_get_int64(d, "limit"), INT64_MAX);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d, "yes")), LUMO_TYPE_BOOL);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d, "ratio")), LUMO_TYPE_DOUBLE);
    EXPECT_EQ(lumo_dictionary_get_double(d, "ratio"), 0.5);
    // A null inside the dictionary is kept as a null value under its key, unlike a null in place
    // of the whole dictionary, which leaves the answer without one.
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(d, "nothing")), LUMO_TYPE_NULL);
    lumo_object_t list = lumo_dictionary_get_value(d, "list");
    // These stop the test on failure because the lines below index into the list.
    ASSERT_EQ(lumo_get_type(list), LUMO_TYPE_ARRAY);
    ASSERT_EQ(lumo_array_get_count(list), 3u);
    EXPECT_EQ(lumo_int64_get_value(lumo_array_get_value(list, 0)), 1);
    EXPECT_STREQ(lumo_string_get_string_ptr(lumo_array_get_value(list, 1)), "two");
    EXPECT_EQ(lumo_get_type(lumo_array_get_value(list, 2)), LUMO_TYPE_NULL);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(lumo_dictionary_get_value(d, "nested"), "inner")),
              LUMO_TYPE_DICTIONARY);
    // Entries keep the order of the file.
    std::vector<std::string> keys;
    // Returning true lets the walk go on to the next entry; the comparison below needs all nine
    // keys.
    lumo_dictionary_apply(d, [&](const char* key, lumo_object_t) {
        keys.emplace_back(key);
        return true;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "small", "big", "limit", "yes", "ratio", "list", "nested",
                                              "nothing"}));
}

TEST(Policy, CommentsAreAllowed) {
    // Both comment forms are tried, and the first one stands before the opening brace, so a
    // comment may even precede the policy itself.
    EXPECT_TRUE(parse_ok(R"(// answers for the test bench
      { "route": { "default": { "dictionary": {}, "callbackInterval": 1 } }, /* no expire specifics */
        "expire": { "default": { "dictionary": {}, "callbackInterval": 2 } } })"));
}

// A policy text that must be refused. The start of the error is matched at position 0 and the
// problem anywhere after it, so a row pins the place and the cause without fixing the full
// wording.
struct bad_case {
    // Becomes part of the test's name, so it must be unique among the rows and made of letters and
    // digits, with no spaces or dashes.
    const char* name;
    const char* text;
    const char* expected_start;  // "test.json:LINE:" and maybe the column
    const char* expected_problem;
};

class BadPolicy : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadPolicy, ErrorNamesFileLineAndProblem) {
    const bad_case& c = GetParam();
    std::string error;
    EXPECT_FALSE(parse_policy(c.text, "test.json", error));
    // rfind with position 0 can only match at the very start, so this is a "starts with" check.
    EXPECT_EQ(error.rfind(c.expected_start, 0), 0u) << error;
    EXPECT_NE(error.find(c.expected_problem), std::string::npos) << error;
}

// A macro and not a constant, because the rows join it to their neighbours as adjacent string
// literals. It contains no newline, so it never shifts the line numbers the rows expect.
#define GOOD_EXPIRE R"("expire": { "default": { "dictionary": {}, "callbackInterval": 1 } })"

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPolicy,
    ::testing::Values(
        bad_case{"MissingComma", "{\n  \"route\": {}\n  \"expire\": {}\n}", "test.json:3:", "expected '}'"},
        bad_case{"TrailingGarbage", "{}\n\n}", "test.json:3:1:", "unexpected '}'"},
        bad_case{"Truncated", "{\n \"route\": {", "test.json:2:", "unexpected end of input"},
        bad_case{"NotAnObject", "\n[1]", "test.json:2:", "the policy: must be an object, not an array"},
        bad_case{"MissingRoute", "{" GOOD_EXPIRE "}", "test.json:1:", "missing \"route\""},
        bad_case{"UnknownTopLevel",
                 "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1}},\n"
                 " \"routes\": {},\n" GOOD_EXPIRE "}",
                 "test.json:2:", "/routes: unknown entry \"routes\""},
        bad_case{"MissingDefault", "{\n\"route\": {\n\"chats\": {}\n},\n" GOOD_EXPIRE "}", "test.json:2:",
                 "/route: missing \"default\""},
        bad_case{"IntervalIsText",
                 "{\"route\": {\"default\": {\"dictionary\": {},\n  \"callbackInterval\": \"300\"}},\n" GOOD_EXPIRE
                 "}",
                 "test.json:2:", "/route/default/callbackInterval: must be a signed 64-bit integer, not a string"},
        bad_case{"IntervalTooLarge",
                 "{\"route\": {\"default\": {\"dictionary\": {},\n\n  \"callbackInterval\": 9223372036854775808}},"
                 "\n" GOOD_EXPIRE "}",
                 "test.json:3:", "too large"},
        bad_case{"IntervalFraction",
                 "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1.5}},\n" GOOD_EXPIRE "}",
                 "test.json:1:", "not a number with a fraction"},
        bad_case{"MissingInterval", "{\"route\": {\"default\": {\n\"dictionary\": {}}},\n" GOOD_EXPIRE "}",
                 "test.json:1:", "/route/default: missing \"callbackInterval\""},
        bad_case{"DictionaryIsArray",
                 "{\"route\": {\"default\": {\n\"dictionary\": [], \"callbackInterval\": 1}},\n" GOOD_EXPIRE "}",
                 "test.json:2:", "/route/default/dictionary: must be an object or null, not an array"},
        bad_case{"MisspeltAnswerEntry",
                 "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1,\n"
                 "\"callbackIntervall\": 2}},\n" GOOD_EXPIRE "}",
                 "test.json:2:", "unknown entry \"callbackIntervall\""},
        bad_case{"ChatsInExpire",
                 "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1}},\n"
                 "\"expire\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1},\n\n\"chats\": {}}}",
                 "test.json:4:", "/expire/chats: expire requests carry no chat GUID"},
        bad_case{"BadChatAnswer",
                 "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1},\n"
                 "\"chats\": {\"a/b\": 5}},\n" GOOD_EXPIRE "}",
                 "test.json:2:", "/route/chats/a~1b: must be an object, not an integer"},
        bad_case{"DuplicateKey",
                 "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1},\n"
                 "\"messages\": {\"m\": {\"dictionary\": {}, \"callbackInterval\": 1},\n"
                 "\"m\": {\"dictionary\": {}, \"callbackInterval\": 2}}},\n" GOOD_EXPIRE "}",
                 "test.json:3:", "the key \"m\" is given twice"},
        bad_case{"NulInText",
                 "{\"route\": {\"default\": {\"dictionary\": {\n\"k\": \"a\\u0000b\"}, \"callbackInterval\": 1}},\n"
                 GOOD_EXPIRE "}",
                 "test.json:2:", "/route/default/dictionary/k: text contains a NUL character"},
        bad_case{"BadUtf8", "{\"route\": \"\xff\"}", "test.json:1:", "invalid string"}),
    [](const ::testing::TestParamInfo<bad_case>& info) { return info.param.name; });

// Past a few entries an object's keys are looked up by an index rather
// than by a look through them: a key given twice is found wherever the first
// one stands, and the line named is the second one's.
TEST(Policy, KeyGivenTwiceInALargeObjectIsFound) {
    constexpr int kEntries = 40;
    // Positions at the start, in the middle and close to the end, so the first of the two keys is
    // found whether it came early or late.
    const int repeated[] = {0, 1, 15, 16, 17, 38};
    for (int again : repeated) {
        std::string text = "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1},\n\"messages\": {\n";
        for (int i = 0; i < kEntries; ++i) {
            text += "\"m" + std::to_string(i) + "\": {\"dictionary\": {}, \"callbackInterval\": 1},\n";
        }
        text += "\"m" + std::to_string(again) + "\": {\"dictionary\": {}, \"callbackInterval\": 2}}},\n" GOOD_EXPIRE "}";
        std::string error;
        EXPECT_FALSE(parse_policy(text, "test.json", error)) << again;
        EXPECT_EQ(error.rfind("test.json:" + std::to_string(kEntries + 3) + ":", 0), 0u) << error;
        // The closing quote is part of the search, so "m1" is not satisfied by an error about
        // "m15".
        EXPECT_NE(error.find("the key \"m" + std::to_string(again) + "\" is given twice"), std::string::npos) << error;
    }
    // Without the repeat every entry is kept, in order.
    std::string text = "{\"route\": {\"default\": {\"dictionary\": {}, \"callbackInterval\": 1},\n\"messages\": {\n";
    for (int i = 0; i < kEntries; ++i) {
        // The comma goes before each entry but the first, since no repeated entry follows here to
        // take up a trailing one. The interval equals the index, so an entry can be told from its
        // neighbours.
        text += std::string(i == 0 ? "" : ",\n") + "\"m" + std::to_string(i) + "\": {\"dictionary\": {}, \"callbackInterval\": " +
                std::to_string(i) + "}";
    }
    text += "}},\n" GOOD_EXPIRE "}";
    std::string error;
    const auto parsed = parse_policy(text, "test.json", error);
    ASSERT_TRUE(parsed) << error;
    ASSERT_EQ(parsed->route.by_message.size(), static_cast<size_t>(kEntries));
    // Checks the last entry added: m39 must carry 39, its own interval.
    EXPECT_EQ(parsed->route.by_message.at("m39").callback_interval, 39);
}

TEST(Policy, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string text = "{\"route\": {\"default\": {\"dictionary\": ";
    // The braces are never closed. The error must still be about depth, not about the end of the
    // input, which shows that the parser gave up on the way down.
    for (int i = 0; i < 100000; ++i) text += "{\"a\":";
    std::string error;
    EXPECT_FALSE(parse_policy(text, "deep.json", error));
    EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error;
}

TEST(Policy, NestingBeyondWhatOneMessageCarriesIsRefused) {
    // Within the parser's bound but beyond the message service's: the reply
    // could never be sent, so the policy is refused at load time.
    std::string nested = "{}";
    // The innermost {} and its wrappers make max_json_depth - 7 levels; the policy, "route" and
    // "default" objects around them add three, for max_json_depth - 4. That stays within the
    // parser's bound, so the refusal has to come from the later check of the reply.
    for (int i = 0; i < max_json_depth - 8; ++i) nested = "{\"a\":" + nested + "}";
    const std::string text = "{\"route\": {\"default\": {\"dictionary\": " + nested +
                             ", \"callbackInterval\": 1}}, " GOOD_EXPIRE "}";
    std::string error;
    EXPECT_FALSE(parse_policy(text, "deep.json", error));
    // The error names the answer whose reply is too deep, since the JSON itself is well formed.
    EXPECT_NE(error.find("/route/default: the reply cannot be sent"), std::string::npos) << error;
}

TEST(Policy, MissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(load_policy_file("/nonexistent/velk-policy.json", error));
    // With no text read there is no line to name, so the path is followed directly by the problem.
    // What comes after "cannot read:" is left open.
    EXPECT_EQ(error.rfind("/nonexistent/velk-policy.json: cannot read:", 0), 0u) << error;
}

TEST(Policy, FileErrorsNameTheFile) {
    // mkstemp writes the real name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/velk-policy-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "{\n  \"route\": 1,\n" GOOD_EXPIRE "}";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string error;
    EXPECT_FALSE(load_policy_file(path, error));
    EXPECT_EQ(error, std::string(path) + ":2: /route: must be an object, not an integer");
    unlink(path);
}

TEST(BuiltInPolicy, AnswersEachCommandWithThePublishedKeys) {
    auto built_in = built_in_policy();
    ASSERT_TRUE(built_in);
    EXPECT_EQ(built_in->source, "<built-in>");
    // The dictionary is read through the library's public key constants, so a built-in policy that
    // spelt a key differently would fail here.
    const policy_answer& route = match_answer(*built_in, velk::protocol::command::route, "any", "any");
    EXPECT_EQ(route.callback_interval, 300);
    EXPECT_STREQ(lumo_dictionary_get_string(route.dictionary.get(), VelkMessageServicesServiceKey), "default");
    // Only the type is fixed for the flags; their value may change without touching this test.
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(route.dictionary.get(), VelkMessageServicesFlagsKey)),
              LUMO_TYPE_INT64);
    const policy_answer& expire = match_answer(*built_in, velk::protocol::command::expire, nullptr, nullptr);
    EXPECT_EQ(expire.callback_interval, 3600);
    EXPECT_EQ(lumo_get_type(lumo_dictionary_get_value(expire.dictionary.get(),
                                                      VelkMessageServicesExpireStateShouldDeleteKey)),
              LUMO_TYPE_BOOL);
}

TEST(BuiltInPolicy, ItsPrintedFormIsAValidPolicyFile) {
    std::string error;
    auto reparsed = parse_policy(built_in_policy_json().dump(2), "printed.json", error);
    ASSERT_TRUE(reparsed) << error;
    // The dictionaries are compared by content, as JSON. Only the route default's dictionary is
    // compared; the rest of the printed form just has to parse.
    EXPECT_EQ(lumo_to_json(reparsed->route.fallback.dictionary.get()),
              lumo_to_json(built_in_policy()->route.fallback.dictionary.get()));
}

TEST(ExamplePolicy, ShippedExampleLoadsAndMatches) {
    std::string error;
    auto example = load_policy_file(VELK_EXAMPLE_POLICY, error);
    ASSERT_TRUE(example) << error;
    // The GUIDs and intervals here repeat what the example file holds, so a change to those
    // entries there has to be made here too.
    EXPECT_EQ(match_answer(*example, velk::protocol::command::route, nullptr, "chat-0F3B7C2E").callback_interval, 60);
    EXPECT_EQ(match_answer(*example, velk::protocol::command::expire, "6F1C2A9E-0B7D-4E55-9A63-2D8E4C1B7F00", nullptr)
                  .callback_interval,
              0);
}
