// SPDX-License-Identifier: Apache-2.0
// The reply handlers of both request kinds: what each kind of reply logs and
// hands to the completion callback.
#include <cstdint>
#include <functional>
#include <memory>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "center_fixture.h"

namespace center_test {
namespace {

using ::testing::IsEmpty;

// One of the two reply handlers and a request that leads to it. The last three fields are the bare
// formats as the fakes record them: the arguments are recorded beside the format, so %lld and %@
// stay unexpanded.
struct request_kind {
    const char* name;
    std::function<void(VelkMessageServicesCenter*, const VelkMessageServicesCompletion&)> request;
    const char* dictionary_key;
    std::string answer_text;
    std::string error_text;
    std::string other_text;
};

void PrintTo(const request_kind& c, std::ostream* out) { *out << c.name; }

const request_kind kRouting{"Routing",
                            [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                                c->requestRoutingForMessageGuid("g", "c", 3, done);
                            },
                            VelkMessageServicesRoutingDictionaryKey,
                            "Received routing reply (callbackInterval:%lld): %@",
                            "Error received in message routing reply handler: %s",
                            "Error reply type in message routing reply handler: %s"};
const request_kind kExpireState{"ExpireState",
                                [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                                    c->requestExpireStateWithCompletion(done);
                                },
                                VelkMessageServicesExpireStateDictionaryKey,
                                "Received expire state reply (callbackInterval:%lld): %@",
                                "Error received in message expire state reply handler: %s",
                                "Error reply type in message expire state reply handler: %s"};

class ReplyTest : public CenterTest, public ::testing::WithParamInterface<request_kind> {
protected:
    // Sends one request of the kind and forgets the calls up to the reply.
    void send(const VelkMessageServicesCompletion& completion) {
        GetParam().request(center_, completion);
        // An ASSERT in a helper leaves only the helper, not the test that called it. It also sets
        // the precondition: no earlier request may still be waiting when send is called.
        ASSERT_EQ(pd::pending_requests().size(), 1u);
        // Drops the calls of connecting, logging and sending, so that a test can compare
        // pd::calls() with just what the reply caused.
        pd::clear_calls();
    }

    void deliver(lumo_object_t reply) {
        pd::reply_to_oldest(reply);
        ASSERT_EQ(pd::run_main_queue(), 1u);
    }
};

struct interval_case {
    // The interval travels as a 64-bit integer, is logged as such, and turns into a double only
    // for the callback.
    int64_t sent;
    double received;
};

TEST_P(ReplyTest, AnswerLogsThenHandsOverDictionaryAndInterval) {
    const request_kind& kind = GetParam();
    // 2^53 + 1 has no double of its own: the nearest is 2^53.
    for (const interval_case& c : {interval_case{300, 300.0}, interval_case{-1, -1.0},
                                   interval_case{(int64_t{1} << 53) + 1, 9007199254740992.0}}) {
        SCOPED_TRACE(c.sent);
        completion_recorder completion;
        send(completion.callback());
        const lumo_object_t reply = pd::make_dictionary();
        const lumo_object_t answer = pd::make_dictionary();
        pd::set_dictionary(reply, kind.dictionary_key, answer);
        pd::set_int(reply, VelkMessageServicesCallbackIntervalKey, c.sent);
        deliver(reply);

        // The order is part of the check: the type is asked first, then the Orv gate, and the
        // description is copied only once that gate is open. Both values are looked up before the
        // event line, which prints them. c.sent stands here as the integer, so 2^53 + 1 is logged
        // exactly though the callback gets 2^53.
        const std::vector<call> expected = joined({
            {call{"lumo_get_type", {h(reply)}}, call{"_OrvWillLog", {std::string("MessageServices")}},
             call{"lumo_copy_description", {h(reply)}},
             call{"_OrvAlwaysLog",
                  {0, std::string("MessageServices"), std::string("received reply: %s"), pd::description_of(reply)}},
             call{"OrvGetLumoDictionaryFromDictionary", {h(reply), std::string(kind.dictionary_key)}},
             call{"OrvGetLumoIntFromDictionary", {h(reply), std::string(VelkMessageServicesCallbackIntervalKey)}}},
            event_calls(0, kind.answer_text, {c.sent, h(answer)}),
        });
        EXPECT_EQ(pd::calls(), expected);
        ASSERT_EQ(completion.calls.size(), 1u);
        EXPECT_EQ(completion.calls[0].dictionary, answer);
        EXPECT_EQ(completion.calls[0].interval, c.received);
        // Everything was logged before the callback ran.
        EXPECT_EQ(completion.calls[0].calls_before, expected.size());
        // The handler borrows: it neither keeps nor drops the reply or the answer.
        EXPECT_EQ(pd::ref_count(reply), 1);
        EXPECT_EQ(pd::ref_count(answer), 1);
    }
}

TEST_P(ReplyTest, AnswerWithoutDictionaryStillCountsAsAnswer) {
    const request_kind& kind = GetParam();
    completion_recorder completion;
    send(completion.callback());
    const lumo_object_t reply = pd::make_dictionary();
    // Sets the interval alone, so the lookup of the dictionary finds nothing: the event is logged
    // with a null handle for %@, and the callback hears (null, 60.0).
    pd::set_int(reply, VelkMessageServicesCallbackIntervalKey, 60);
    deliver(reply);

    EXPECT_THAT(pd::calls_named({"PelloWarnZarn", "_OrvWarn"}), IsEmpty());
    EXPECT_EQ(pd::calls_named({"PelloLogZarnLevel"}),
              (std::vector<call>{call{"PelloLogZarnLevel",
                                      {std::string("VelkMessageServices"), 0, std::string("MessageServices"),
                                       kind.answer_text, int64_t{60}, h(nullptr)}}}));
    ASSERT_EQ(completion.calls.size(), 1u);
    EXPECT_EQ(completion.calls[0].dictionary, nullptr);
    EXPECT_EQ(completion.calls[0].interval, 60.0);
}

struct failure_case {
    const char* name;
    std::function<lumo_object_t()> make_reply;
    // A pointer to member, because the wanted format depends on the kind under test: with
    // &request_kind::error_text, kind.*c.warning picks "Error received in message routing reply
    // handler: %s" for Routing and the expire state text for ExpireState.
    std::string request_kind::*warning;
    value description;
};

TEST_P(ReplyTest, ErrorsAndOtherKindsWarnAndHandOverNothing) {
    const request_kind& kind = GetParam();
    const std::vector<failure_case> cases{
        {"error", [] { return pd::make_error("agent refused"); }, &request_kind::error_text,
         std::string("agent refused")},
        {"error without text", [] { return pd::make_error(nullptr); }, &request_kind::error_text, value{}},
        {"other kind", [] { return pd::make_other("an array"); }, &request_kind::other_text, std::string("an array")},
        {"other kind without text", [] { return pd::make_other(nullptr); }, &request_kind::other_text, value{}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        completion_recorder completion;
        send(completion.callback());
        const lumo_object_t reply = c.make_reply();
        deliver(reply);

        // Errors and other kinds are asked for the same description key, and a missing text goes
        // into the warning as value{}. The list is complete, so it also shows that no gate is
        // asked and no interval is looked up.
        EXPECT_EQ(pd::calls(),
                  joined({
                      {call{"lumo_get_type", {h(reply)}},
                       call{"lumo_dictionary_get_string", {h(reply), std::string(LUMO_ERROR_KEY_DESCRIPTION)}}},
                      warning_calls(kind.*c.warning, {c.description}),
                  }));
        ASSERT_EQ(completion.calls.size(), 1u);
        EXPECT_EQ(completion.calls[0].dictionary, nullptr);
        EXPECT_EQ(completion.calls[0].interval, 0.0);
        EXPECT_EQ(pd::ref_count(reply), 1);
    }
}

TEST_P(ReplyTest, ClosedGatesWriteNothingAndMakeNoDescription) {
    const request_kind& kind = GetParam();
    // The answer's event is logged at level 0, so a threshold of -1 closes Pello's gate for it;
    // the Orv gate is shut separately.
    pd::set_pello_threshold(-1);
    pd::set_orv_gate(false);
    completion_recorder completion;
    send(completion.callback());
    const lumo_object_t reply = pd::make_dictionary();
    pd::set_int(reply, VelkMessageServicesCallbackIntervalKey, 5);
    deliver(reply);

    // The gates are still asked, _OrvWillLog once for the description line and once for the event,
    // but neither sink writes. lumo_copy_description is missing because the closed gate comes
    // before it. The two lookups remain, since the completion needs their results.
    EXPECT_EQ(pd::calls(),
              (std::vector<call>{
                  call{"lumo_get_type", {h(reply)}},
                  call{"_OrvWillLog", {std::string("MessageServices")}},
                  call{"OrvGetLumoDictionaryFromDictionary", {h(reply), std::string(kind.dictionary_key)}},
                  call{"OrvGetLumoIntFromDictionary", {h(reply), std::string(VelkMessageServicesCallbackIntervalKey)}},
                  call{"PelloShouldLogZarnLevel", {std::string("VelkMessageServices"), 0}},
                  call{"_OrvWillLog", {std::string("MessageServices")}},
              }));
    ASSERT_EQ(completion.calls.size(), 1u);
    EXPECT_EQ(completion.calls[0].interval, 5.0);
}

TEST_P(ReplyTest, DescriptionLineNeverReachesPello) {
    send(nullptr);
    deliver(pd::make_dictionary());
    for (const call& c : pd::calls_named({"PelloLogZarnLevel", "PelloWarnZarn"})) {
        // The format is argument 3 of PelloLogZarnLevel, after the subsystem, level and category,
        // but argument 2 of PelloWarnZarn.
        EXPECT_NE(c.args.at(c.name == "PelloLogZarnLevel" ? 3 : 2), value(std::string("received reply: %s")));
    }
    // One line for the description and one for the event, which Orv gets as well as Pello.
    EXPECT_EQ(pd::calls_named({"_OrvAlwaysLog"}).size(), 2u);
}

TEST_P(ReplyTest, RequestsInFlightEachHearOnceAndInOrder) {
    completion_recorder first;
    completion_recorder second;
    GetParam().request(center_, first.callback());
    GetParam().request(center_, second.callback());
    ASSERT_EQ(pd::pending_requests().size(), 2u);
    const lumo_object_t answer = pd::make_dictionary();
    pd::set_int(answer, VelkMessageServicesCallbackIntervalKey, 1);
    // The oldest request is the first one sent. Had the replies been swapped, first would hold 0.0
    // and second 1.0, which the last two checks would catch.
    pd::reply_to_oldest(answer);
    pd::reply_to_oldest(pd::make_error("later"));
    pd::run_main_queue();
    ASSERT_EQ(first.calls.size(), 1u);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(first.calls[0].interval, 1.0);
    EXPECT_EQ(second.calls[0].interval, 0.0);
}

// Closing the connection answers every request still in flight through its
// own handler with the platform's error: each caller hears exactly once.
TEST_P(ReplyTest, ClosingTheConnectionAnswersRequestsInFlight) {
    const request_kind& kind = GetParam();
    // The second round depends on the first having left the center without a connection: its first
    // request then opens a new one.
    for (const bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "_disconnect" : "agent went away");
        completion_recorder first;
        completion_recorder second;
        kind.request(center_, first.callback());
        kind.request(center_, second.callback());
        const lumo_connection_t connection = center_->connection();
        pd::clear_calls();
        if (forced) {
            center_->_disconnect();
        } else {
            pd::lose_connection(connection);
        }
        pd::run_main_queue();

        for (const completion_recorder* r : {&first, &second}) {
            ASSERT_EQ(r->calls.size(), 1u);
            EXPECT_EQ(r->calls[0].dictionary, nullptr);
            EXPECT_EQ(r->calls[0].interval, 0.0);
        }
        const std::string error = forced ? "fake connection invalid" : "fake connection interrupted";
        const std::vector<call> warning = warning_calls(kind.error_text, {error});
        // Pello then Orv for the first request, then the same pair for the second: the pairs do
        // not interleave.
        EXPECT_EQ(pd::calls_named({"PelloWarnZarn", "_OrvWarn"}), joined({warning, warning}));
        EXPECT_EQ(center_->connection(), nullptr);
        // Zero means that the center dropped its reference and nothing else holds one, so the
        // connection does not leak. The fake can still be asked about a handle that is gone.
        EXPECT_EQ(pd::ref_count(connection), 0);
        EXPECT_THAT(pd::pending_requests(), IsEmpty());
    }
}

TEST_P(ReplyTest, HandlerOwnsItsCopyOfTheCompletionUntilTheReplyIsDone) {
    auto token = std::make_shared<int>(0);
    // The lambda holds its own copy of the token. When send returns, the temporary callback made
    // for this call is gone, and only the copy inside the waiting handler is left; that is why the
    // count below is exactly 2.
    send([token](lumo_object_t, double) { ++*token; });
    EXPECT_EQ(token.use_count(), 2);  // ours, and the send's copy of the handler
    deliver(pd::make_error("gone"));
    EXPECT_EQ(*token, 1);
    // Back to one: the handler and the completion inside it are destroyed once the reply has been
    // handled. A count of 2 here would mean a leaked handler.
    EXPECT_EQ(token.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ReplyTest, ::testing::Values(kRouting, kExpireState),
                         [](const ::testing::TestParamInfo<request_kind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace center_test
