// SPDX-License-Identifier: Apache-2.0
// The outcome forms of the four requests: which outcome each kind of reply
// gives, and that they log and call exactly what their plain twins do.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "center_fixture.h"

namespace center_test {
namespace {

using ::testing::IsEmpty;
using Outcome = VelkMessageServicesOutcome;

// One public request in its two forms.
struct request_form {
    // The suite's name generator makes this part of the test name, so it must be unique among the
    // forms and hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Takes the same arguments as with_outcome below apart from the completion. The tests compare
    // the log calls of the two, arguments included, so a differing GUID or error number would fail
    // them.
    std::function<void(VelkMessageServicesCenter*, const VelkMessageServicesCompletion&)> plain;
    std::function<void(VelkMessageServicesCenter*, const VelkMessageServicesOutcomeCompletion&)> with_outcome;
    // The key under which a reply to this request carries its answer dictionary; the "answer" case
    // stores its dictionary there.
    const char* dictionary_key;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failing
// parameter would be shown as the raw bytes of the struct.
void PrintTo(const request_form& f, std::ostream* out) { *out << f.name; }

const request_form kForms[] = {
    {"RoutingInGeneral", [](VelkMessageServicesCenter* c, const auto& done) { c->requestRoutingWithCompletion(done); },
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestRoutingWithOutcome(done); },
     VelkMessageServicesRoutingDictionaryKey},
    {"RoutingForMessage",
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestRoutingForMessageGuid("m", "chat", 7, done); },
     [](VelkMessageServicesCenter* c, const auto& done) {
         c->requestRoutingForMessageGuidWithOutcome("m", "chat", 7, done);
     },
     VelkMessageServicesRoutingDictionaryKey},
    {"ExpireStateInGeneral",
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestExpireStateWithCompletion(done); },
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestExpireStateWithOutcome(done); },
     VelkMessageServicesExpireStateDictionaryKey},
    {"ExpireStateForMessage",
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestExpireStateForMessageGuid("m", done); },
     [](VelkMessageServicesCenter* c, const auto& done) { c->requestExpireStateForMessageGuidWithOutcome("m", done); },
     VelkMessageServicesExpireStateDictionaryKey},
};

// What one outcome completion call received, and how many platform calls had
// been made by then.
struct received {
    Outcome outcome;
    lumo_object_t dictionary;
    double interval;
    value description;
    lumo_object_t reply;
    // Taken inside the callback. If it still equals pd::calls().size() at the end of the test, no
    // recorded call followed the report.
    size_t calls_before;
};

// The callback captures this recorder by address, so the recorder must stay in place and outlive
// the delivery of the reply; the tests declare it before the request and run the queue in the same
// scope.
struct outcome_recorder {
    std::vector<received> calls;
    VelkMessageServicesOutcomeCompletion callback() {
        return [this](const VelkMessageServicesResult& r) {
            calls.push_back(received{r.outcome, r.dictionary, r.callbackInterval, value(r.errorDescription), r.reply,
                                     pd::calls().size()});
        };
    }
};

// rfind with start position 0 can only match at the very beginning, so this is a prefix test:
// "lumo_error_x" passes, "lumo_get_type" does not.
bool is_well_known_error_lookup(const call& c) { return c.name.rfind("lumo_error_", 0) == 0; }

// The platform calls other than log calls and the well-known error lookups,
// by name (request handles differ between two requests).
std::vector<std::string> platform_call_names() {
    std::vector<std::string> names;
    for (const call& c : platform_calls()) {
        // The lookups are the one difference allowed between the two forms: the outcome form makes
        // them to tell errors apart, the plain form makes none. Left in, they would make the name
        // lists differ for error replies.
        if (!is_well_known_error_lookup(c)) names.push_back(c.name);
    }
    return names;
}

size_t well_known_error_lookups() {
    size_t n = 0;
    for (const call& c : pd::calls()) n += is_well_known_error_lookup(c) ? 1 : 0;
    return n;
}

class OutcomeTest : public CenterTest, public ::testing::WithParamInterface<request_form> {};

// One reply and what the outcome form must make of it. make_reply gets the form's key and a new
// answer object, so one table serves routing and expire state alike; just the first case uses
// them.
struct reply_case {
    const char* name;
    std::function<lumo_object_t(const char* dictionary_key, lumo_object_t answer)> make_reply;
    Outcome outcome;
    bool hands_over_answer;
    double interval;
    value description;
    // True where the reply is of the error type, so that the outcome form is expected to make at
    // least one well-known error lookup for it.
    bool is_error;
};

// Sends each form once per case and answers both with the same reply object, so handles and
// descriptions in the two logs can be compared for equality. The plain run goes first and serves
// as the yardstick for the outcome run.
TEST_P(OutcomeTest, EachReplyKindGivesItsOutcomeAndTheSameLogAsThePlainForm) {
    const request_form& form = GetParam();
    const std::vector<reply_case> cases{
        {"answer",
         [](const char* key, lumo_object_t answer) {
             lumo_object_t reply = pd::make_dictionary();
             pd::set_dictionary(reply, key, answer);
             pd::set_int(reply, VelkMessageServicesCallbackIntervalKey, 300);
             return reply;
         },
         Outcome::answered, true, 300.0, value{}, false},
        {"answer without dictionary",
         [](const char*, lumo_object_t) {
             lumo_object_t reply = pd::make_dictionary();
             // No dictionary entry is set, yet the interval still has to arrive, and a negative
             // one unchanged: -9 becomes -9.0.
             pd::set_int(reply, VelkMessageServicesCallbackIntervalKey, -9);
             return reply;
         },
         Outcome::answeredWithoutDictionary, false, -9.0, value{}, false},
        {"connection lost", [](const char*, lumo_object_t) { return pd::interrupted_error(); }, Outcome::agentWentAway,
         false, 0.0, std::string("fake connection interrupted"), true},
        {"connection cancelled", [](const char*, lumo_object_t) { return pd::invalid_error(); },
         Outcome::disconnectedByCaller, false, 0.0, std::string("fake connection invalid"), true},
        {"reply timeout", [](const char*, lumo_object_t) { return pd::timed_out_error(); }, Outcome::timedOut, false,
         0.0, std::string("fake timed out"), true},
        {"not sent",
         [](const char*, lumo_object_t) {
             // The code decides the outcome and the text is only passed on as the description: the
             // same kind of error with "some other code" ends as errorReply.
             return pd::make_error_with_code(LUMO_ERROR_CODE_NOT_SENT, "not sent: GUID is not UTF-8 text");
         },
         Outcome::notSent, false, 0.0, std::string("not sent: GUID is not UTF-8 text"), true},
        {"error with another code",
         [](const char*, lumo_object_t) { return pd::make_error_with_code("some other code", "odd"); },
         Outcome::errorReply, false, 0.0, std::string("odd"), true},
        {"other error", [](const char*, lumo_object_t) { return pd::make_error("agent refused"); },
         Outcome::errorReply, false, 0.0, std::string("agent refused"), true},
        {"error without text", [](const char*, lumo_object_t) { return pd::make_error(nullptr); }, Outcome::errorReply,
         false, 0.0, value{}, true},
        {"connection refused",
         [](const char*, lumo_object_t) {
             return pd::make_error_with_code(LUMO_ERROR_CODE_REFUSED, "too many clients (3)");
         },
         Outcome::agentRefused, false, 0.0, std::string("too many clients (3)"), true},
        {"error with another code",
         [](const char*, lumo_object_t) { return pd::make_error_with_code("fake-other-code", "something else"); },
         Outcome::errorReply, false, 0.0, std::string("something else"), true},
        {"other kind", [](const char*, lumo_object_t) { return pd::make_other("an array"); },
         Outcome::unexpectedReply, false, 0.0, std::string("an array"), false},
    };
    // Both forms send on the same connection: neither logs connecting.
    connect_quietly();
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        const lumo_object_t answer = pd::make_dictionary();
        const lumo_object_t reply = c.make_reply(form.dictionary_key, answer);

        // Drops the record of the previous case, so the log taken below covers just this request
        // and its reply.
        pd::clear_calls();
        completion_recorder plain;
        form.plain(center_, plain.callback());
        pd::reply_to_oldest(reply);
        // The handler runs from the main queue, not from reply_to_oldest, so the queue has to be
        // run before the completion has recorded anything.
        ASSERT_EQ(pd::run_main_queue(), 1u);
        const std::vector<call> plain_log = log_calls();
        const std::vector<std::string> plain_platform = platform_call_names();
        // The plain form never asks which error it was.
        EXPECT_EQ(well_known_error_lookups(), 0u);
        ASSERT_EQ(plain.calls.size(), 1u);

        pd::clear_calls();
        outcome_recorder outcome;
        form.with_outcome(center_, outcome.callback());
        EXPECT_THAT(outcome.calls, IsEmpty()) << "reported before the reply came";
        pd::reply_to_oldest(reply);
        ASSERT_EQ(pd::run_main_queue(), 1u);
        EXPECT_EQ(log_calls(), plain_log);
        EXPECT_EQ(platform_call_names(), plain_platform);
        // Compares two booleans: an error needs some lookup, an answer or another kind needs none.
        // How many lookups an error takes is left open.
        EXPECT_EQ(well_known_error_lookups() > 0, c.is_error);

        ASSERT_EQ(outcome.calls.size(), 1u);
        const received& got = outcome.calls[0];
        EXPECT_EQ(got.outcome, c.outcome) << VelkMessageServicesOutcomeName(got.outcome);
        EXPECT_EQ(got.dictionary, c.hands_over_answer ? answer : nullptr);
        EXPECT_EQ(got.interval, c.interval);
        EXPECT_EQ(got.description, c.description);
        // The outcome form hands on the reply object itself, for errors and other kinds as well as
        // for answers.
        EXPECT_EQ(got.reply, reply);
        // Reported last, after every log line of the reply.
        EXPECT_EQ(got.calls_before, pd::calls().size());
        // What the plain form received agrees.
        EXPECT_EQ(plain.calls[0].dictionary, got.dictionary);
        EXPECT_EQ(plain.calls[0].interval, got.interval);
    }
}

// The main queue is never run here, so the single recorded call must have happened inside the
// request itself.
TEST_P(OutcomeTest, NoAgentIsReportedBeforeReturningAfterTheSameWarning) {
    const request_form& form = GetParam();
    pd::set_connection_creation(false);
    completion_recorder plain;
    form.plain(center_, plain.callback());
    const std::vector<call> plain_calls = pd::calls();
    ASSERT_EQ(plain.calls.size(), 1u);

    pd::clear_calls();
    outcome_recorder outcome;
    form.with_outcome(center_, outcome.callback());
    ASSERT_EQ(outcome.calls.size(), 1u);
    // Whole calls can be compared here, arguments included, because no request object with its own
    // handle is built without a connection. The match also shows that a failed attempt leaves the
    // next one to run the same way.
    EXPECT_EQ(pd::calls(), plain_calls);
    const received& got = outcome.calls[0];
    EXPECT_EQ(got.outcome, Outcome::noAgent);
    EXPECT_EQ(got.dictionary, nullptr);
    EXPECT_EQ(got.interval, 0.0);
    EXPECT_EQ(got.description, value{});
    EXPECT_EQ(got.reply, nullptr);
    EXPECT_EQ(got.calls_before, pd::calls().size());
    EXPECT_EQ(pd::calls().back().name, "_OrvWarn");
}

// The outcome forms hand on why the platform could not connect; the plain
// forms make the same calls and hear (null, 0.0) as ever.
TEST_P(OutcomeTest, NoAgentCarriesThePlatformsCause) {
    const request_form& form = GetParam();
    const char* const cause = "no socket at /run/user/1000/agent";
    pd::set_connect_failure(lumo_connect_failure::no_socket, cause);
    completion_recorder plain;
    form.plain(center_, plain.callback());
    const std::vector<call> plain_calls = pd::calls();
    ASSERT_EQ(plain.calls.size(), 1u);
    EXPECT_EQ(plain.calls[0].dictionary, nullptr);

    pd::clear_calls();
    outcome_recorder outcome;
    form.with_outcome(center_, outcome.callback());
    ASSERT_EQ(outcome.calls.size(), 1u);
    // The cause reaches the outcome form's result without adding or changing a call: the full
    // record matches the plain one.
    EXPECT_EQ(pd::calls(), plain_calls);
    EXPECT_EQ(outcome.calls[0].outcome, Outcome::noAgent);
    EXPECT_EQ(outcome.calls[0].description, value(cause));
}

// The two ways a connection ends with requests in flight, as the platform
// reports them: each request hears once, with the outcome that says which.
TEST_P(OutcomeTest, ClosingTheConnectionSaysWhoClosedIt) {
    const request_form& form = GetParam();
    // Both rounds use the same center. The second works because the first ends with no connection,
    // so its first request connects again.
    for (const bool forced : {true, false}) {
        SCOPED_TRACE(forced ? "_disconnect" : "agent went away");
        outcome_recorder first;
        outcome_recorder second;
        form.with_outcome(center_, first.callback());
        form.with_outcome(center_, second.callback());
        // Read before closing, since connection() is null afterwards and lose_connection needs the
        // handle.
        const lumo_connection_t connection = center_->connection();
        if (forced) {
            center_->_disconnect();
        } else {
            pd::lose_connection(connection);
        }
        pd::run_main_queue();
        for (const outcome_recorder* r : {&first, &second}) {
            ASSERT_EQ(r->calls.size(), 1u);
            EXPECT_EQ(r->calls[0].outcome, forced ? Outcome::disconnectedByCaller : Outcome::agentWentAway);
        }
        EXPECT_EQ(center_->connection(), nullptr);
    }
}

TEST_P(OutcomeTest, EmptyOutcomeCompletionAsksNothingMore) {
    const request_form& form = GetParam();
    form.with_outcome(center_, VelkMessageServicesOutcomeCompletion());
    // An interrupted connection is a reply for which a real completion would need the lookups, so
    // zero lookups shows that they are skipped when nobody listens.
    pd::reply_to_oldest(pd::interrupted_error());
    EXPECT_EQ(pd::run_main_queue(), 1u);
    EXPECT_EQ(well_known_error_lookups(), 0u);
    EXPECT_EQ(pd::calls_named({"PelloWarnZarn", "_OrvWarn"}).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(AllFour, OutcomeTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<request_form>& info) {
                             return std::string(info.param.name);
                         });

TEST(OutcomeName, EachOutcomeHasItsOwnName) {
    // The last entry casts 99, which is none of the listed outcomes, to pin the fallback text for
    // a value outside them.
    const std::pair<Outcome, std::string> names[] = {
        {Outcome::answered, "answered"},
        {Outcome::answeredWithoutDictionary, "answered without dictionary"},
        {Outcome::noAgent, "no agent"},
        {Outcome::agentWentAway, "agent went away"},
        {Outcome::disconnectedByCaller, "disconnected by caller"},
        {Outcome::timedOut, "timed out"},
        {Outcome::errorReply, "error reply"},
        {Outcome::unexpectedReply, "unexpected reply"},
        {Outcome::notSent, "not sent"},
        {static_cast<Outcome>(99), "unknown"},
    };
    for (const auto& [outcome, name] : names) EXPECT_EQ(VelkMessageServicesOutcomeName(outcome), name);
}

}  // namespace
}  // namespace center_test
