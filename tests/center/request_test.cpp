// SPDX-License-Identifier: Apache-2.0
// Building and sending the two request kinds, and the no-connection path.
#include <cstdint>
#include <functional>

#include "center_fixture.h"

namespace center_test {
namespace {

using ::testing::IsEmpty;

using entry_list = std::vector<std::pair<std::string, value>>;

struct request_case {
    const char* name;
    std::function<void(VelkMessageServicesCenter*, const VelkMessageServicesCompletion&)> request;
    // The public operation's own log line.
    std::string format;
    // Values as the log call receives them: a null GUID is value{}, a GUID is a string, and the
    // error is a 32-bit int for "%d", unlike its 64-bit form in entries.
    std::vector<value> format_args;
    // The request's entries, in insertion order, and the insert calls that
    // made them after "command".
    entry_list entries;
};

void PrintTo(const request_case& c, std::ostream* out) { *out << c.name; }

// Derives the expected insert calls from the same list that the request's contents are checked
// against, so a case states its entries once. {"error", 17} gives
// OrvInsertIntsToLumoDictionary(request, "error", 17), {"command", "route"} the string insert.
std::vector<call> insert_calls(lumo_object_t request, const entry_list& entries) {
    std::vector<call> inserts;
    for (const auto& [key, v] : entries) {
        // Only int64 counts as a number; an entry of another type falls to the string insert, so
        // write numbers in the cases as int64_t{...}.
        const bool number = v.type == value::kind::int64;
        inserts.push_back(call{number ? "OrvInsertIntsToLumoDictionary" : "OrvInsertStringsToLumoDictionary",
                               {h(request), key, v}});
    }
    return inserts;
}

class RequestTest : public CenterTest, public ::testing::WithParamInterface<request_case> {};

TEST_P(RequestTest, LogsBuildsSendsAndReleasesInOrder) {
    const request_case& c = GetParam();
    // Connects beforehand, so the expected calls below hold no connecting; the test at the end of
    // the file covers connecting on the way.
    const lumo_connection_t connection = connect_quietly();
    completion_recorder completion;
    c.request(center_, completion.callback());

    const std::vector<lumo_object_t> pending = pd::pending_requests();
    ASSERT_EQ(pending.size(), 1u);
    // The request's handle can be had only from the pending list, so the expected calls are built
    // after sending.
    const lumo_object_t request = pending[0];
    // The log line comes before the building, and the release after the send, which takes a
    // reference of its own. Releasing earlier would free the request before the send could use it.
    EXPECT_EQ(pd::calls(), joined({
                               event_calls(0, c.format, c.format_args),
                               {call{"lumo_dictionary_create", {h(nullptr), h(nullptr), int64_t{0}}}},
                               insert_calls(request, c.entries),
                               {call{"lumo_connection_send_message_with_reply",
                                     {h(connection), h(request), h(lumo_get_main_queue())}},
                                call{"lumo_release", {h(request)}}},
                           }));
    EXPECT_EQ(pd::entries(request), c.entries);
    // Only the send's own reference is left; nothing was called yet.
    EXPECT_EQ(pd::ref_count(request), 1);
    EXPECT_THAT(completion.calls, IsEmpty());

    // The reply still arrives after the release, and then frees the request.
    const lumo_object_t reply = pd::make_dictionary();
    pd::reply_to_oldest(reply);
    pd::run_main_queue();
    EXPECT_EQ(completion.calls.size(), 1u);
    EXPECT_EQ(pd::ref_count(request), 0);
    // The reply stays at the count it was created with: the handler takes no reference and drops
    // none.
    EXPECT_EQ(pd::ref_count(reply), 1);
}

TEST_P(RequestTest, WithoutAgentWarnsAndCallsBackBeforeReturning) {
    const request_case& c = GetParam();
    pd::set_connection_creation(false);
    // A warning needs no gate.
    pd::set_pello_threshold(-1);
    pd::set_orv_gate(false);
    completion_recorder completion;
    c.request(center_, completion.callback());

    // No queue has been run, so a call recorded by now was made before the request returned.
    ASSERT_EQ(completion.calls.size(), 1u);
    EXPECT_EQ(completion.calls[0].dictionary, nullptr);
    EXPECT_EQ(completion.calls[0].interval, 0.0);
    EXPECT_EQ(pd::calls_named({"PelloWarnZarn", "_OrvWarn"}),
              warning_calls("Unable to connect to message services agent"));
    // Nothing built, nothing sent.
    EXPECT_THAT(pd::calls_named({"lumo_dictionary_create", "lumo_connection_send_message_with_reply"}), IsEmpty());
    // The warning is the last thing, and the callback came after it.
    EXPECT_EQ(pd::calls().back().name, "_OrvWarn");
    EXPECT_EQ(completion.calls[0].calls_before, pd::calls().size());
}

// Goes through the failed connect first and then an answer, an error and another kind of reply,
// using one center throughout.
TEST_P(RequestTest, EmptyCompletionIsNeverCalledOnAnyPath) {
    const request_case& c = GetParam();
    pd::set_connection_creation(false);
    c.request(center_, VelkMessageServicesCompletion());
    EXPECT_EQ(pd::calls_named({"PelloWarnZarn", "_OrvWarn"}),
              warning_calls("Unable to connect to message services agent"));

    // Without a callback the request is still logged and sent, and its reply
    // still logged: an answer with the Orv-only line and its event on both
    // sinks, a failure with its warning on both.
    struct empty_completion_case {
        const char* name;
        lumo_object_t reply;
        std::vector<std::string> reply_log;
    };
    // The first two names are the Orv-only description line, gate then write. The last four are
    // the event: Pello's gate and write, then Orv's. A warning, in the list below, asks no gate.
    const std::vector<std::string> answer_log{"_OrvWillLog",       "_OrvAlwaysLog", "PelloShouldLogZarnLevel",
                                              "PelloLogZarnLevel", "_OrvWillLog",   "_OrvAlwaysLog"};
    const std::vector<std::string> warning_log{"PelloWarnZarn", "_OrvWarn"};
    // Must come after the failed request above: from here on the first request connects and the
    // later ones reuse the connection.
    pd::set_connection_creation(true);
    // The replies are created with the table, before clear_calls runs in the loop; clearing drops
    // the recorded calls, not the objects.
    for (const empty_completion_case& r : {empty_completion_case{"answer", pd::make_dictionary(), answer_log},
                                           empty_completion_case{"error", pd::make_error("no"), warning_log},
                                           empty_completion_case{"other kind", pd::make_other(nullptr), warning_log}}) {
        SCOPED_TRACE(r.name);
        pd::clear_calls();
        c.request(center_, VelkMessageServicesCompletion());
        ASSERT_EQ(pd::pending_requests().size(), 1u);
        const std::vector<call> request_log = pd::calls_named({"PelloLogZarnLevel"});
        // Guards the [0] below. The first entry is the request's own line even in the first round,
        // when connecting logs an event after it.
        ASSERT_FALSE(request_log.empty());
        EXPECT_EQ(request_log[0].args.at(3), value(c.format));

        pd::clear_calls();
        pd::reply_to_oldest(r.reply);
        EXPECT_EQ(pd::run_main_queue(), 1u);
        std::vector<std::string> logged;
        // Only the names are kept: the formats and arguments of these lines are checked in
        // reply_test.cpp.
        for (const call& made : log_calls()) logged.push_back(made.name);
        EXPECT_EQ(logged, r.reply_log);
    }
}

const char kGuid[] = "6C1E3A8B-0D2F-4E55-9A7B-1F2E3D4C5B6A";
const char kChat[] = "iMessage;-;+15555550123";
// As an int64_t this is 4294967295, as an int32_t it is -1; the case RoutingErrorWithAllBitsSet
// expects the first in the request and the second in the log.
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    BothKinds, RequestTest,
    ::testing::Values(
        request_case{"RoutingInGeneral",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         // General routing still carries an "error" entry of 0, whereas the
                         // general expire request has no such entry.
                         c->requestRoutingWithCompletion(done);
                     },
                     "MessageServices received request for routing",
                     {},
                     {{"command", std::string("route")}, {"error", int64_t{0}}}},
        request_case{"RoutingForMessage",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         // With all arguments given, the chat GUID goes into the request but not
                         // into the log line.
                         c->requestRoutingForMessageGuid(kGuid, kChat, 17, done);
                     },
                     "MessageServices received request for routing for guid:%@  error:%d",
                     {std::string(kGuid), 17},
                     {{"command", std::string("route")},
                      {"error", int64_t{17}},
                      {"GUID", std::string(kGuid)},
                      {"chatGUID", std::string(kChat)}}},
        request_case{"RoutingChatWithoutMessage",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         // A null message GUID leaves the "GUID" entry out altogether rather than
                         // sending an empty one, while the chat is still sent; the log line gets
                         // the null.
                         c->requestRoutingForMessageGuid(nullptr, kChat, 0, done);
                     },
                     "MessageServices received request for routing for guid:%@  error:%d",
                     {value{}, 0},
                     {{"command", std::string("route")}, {"error", int64_t{0}}, {"chatGUID", std::string(kChat)}}},
        request_case{"RoutingEmptyGuid",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         // Empty is not null: "" makes a "GUID" entry with an empty text, while
                         // the null chat makes none.
                         c->requestRoutingForMessageGuid("", nullptr, 0, done);
                     },
                     "MessageServices received request for routing for guid:%@  error:%d",
                     {std::string(""), 0},
                     {{"command", std::string("route")}, {"error", int64_t{0}}, {"GUID", std::string("")}}},
        // All 32 bits reach the insert as the unsigned value (not sign-
        // extended), and the log's "%d" as those 32 bits.
        request_case{"RoutingErrorWithAllBitsSet",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         c->requestRoutingForMessageGuid(kGuid, nullptr, kAllBits, done);
                     },
                     "MessageServices received request for routing for guid:%@  error:%d",
                     {std::string(kGuid), int32_t{-1}},
                     {{"command", std::string("route")},
                      {"error", int64_t{4294967295}},
                      {"GUID", std::string(kGuid)}}},
        request_case{"ExpireStateInGeneral",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         c->requestExpireStateWithCompletion(done);
                     },
                     "MessageServices received request for expire state",
                     {},
                     {{"command", std::string("expire")}}},
        request_case{"ExpireStateForMessage",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         c->requestExpireStateForMessageGuid(kGuid, done);
                     },
                     "MessageServices received request for expire state for guid: %@",
                     {std::string(kGuid)},
                     {{"command", std::string("expire")}, {"GUID", std::string(kGuid)}}},
        // A null GUID sends what the general request sends, but keeps the
        // per-message log line.
        request_case{"ExpireStateNullGuid",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         c->requestExpireStateForMessageGuid(nullptr, done);
                     },
                     "MessageServices received request for expire state for guid: %@",
                     {value{}},
                     {{"command", std::string("expire")}}},
        request_case{"ExpireStateEmptyGuid",
                     [](VelkMessageServicesCenter* c, const VelkMessageServicesCompletion& done) {
                         // Differs from the null case above in what is sent: an empty GUID still
                         // becomes an entry, so only null gives the same request as the general
                         // form.
                         c->requestExpireStateForMessageGuid("", done);
                     },
                     "MessageServices received request for expire state for guid: %@",
                     {std::string("")},
                     {{"command", std::string("expire")}, {"GUID", std::string("")}}}),
    [](const ::testing::TestParamInfo<request_case>& info) { return std::string(info.param.name); });

// The first request of a center connects on its way; the connect comes
// between the request's log line and the building.
TEST_F(CenterTest, FirstRequestConnectsBetweenItsLogLineAndTheBuilding) {
    // Runs on the plain fixture with a center that has no connection yet; calling
    // connect_quietly() first would remove the part under test.
    center_->requestRoutingWithCompletion(nullptr);
    const std::vector<std::string> names = pd::call_names();
    // Four names for the request's event, four for the connect event, then creating and
    // configuring the connection, and last the building, sending and release. Connecting happens
    // after the request is logged but before lumo_dictionary_create, so a failed connect leaves no
    // request to release.
    const std::vector<std::string> expected{"PelloShouldLogZarnLevel",
                                            "PelloLogZarnLevel",
                                            "_OrvWillLog",
                                            "_OrvAlwaysLog",
                                            "PelloShouldLogZarnLevel",
                                            "PelloLogZarnLevel",
                                            "_OrvWillLog",
                                            "_OrvAlwaysLog",
                                            "OrvLumoCreateConnectionForServiceWithQueue",
                                            "OrvLumoConfigureConnection",
                                            "lumo_dictionary_create",
                                            "OrvInsertStringsToLumoDictionary",
                                            "OrvInsertIntsToLumoDictionary",
                                            "lumo_connection_send_message_with_reply",
                                            "lumo_release"};
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace center_test
