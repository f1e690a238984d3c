// SPDX-License-Identifier: Apache-2.0
// The center's connection to the agent: connecting, the agent disconnect
// handler, and forced disconnects.
#include "center/agent_disconnect_handler.h"
#include "center_fixture.h"

namespace center_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives VelkMessageServicesCenter over a recording platform double and checks which platform
// calls it makes, in what order and with which arguments. _connect() makes the connection;
// _disconnect() or the handler for a lost agent gives it up, and both ways cancel it, release it
// and clear the field. The connection holds the handler and the handler holds a reference to the
// center, so the tests watch reference counts too. A loss takes two steps: pd::lose_connection()
// and then pd::run_main_queue(), in which the handler runs.
const std::string kServiceName = "org.velk.velkmessageservices.VelkMessageServicesAgent";

// The full record of one _connect() on a center without a connection: the log event, the creation,
// then the configuration. Pass nullptr for a failed creation, because the configuration call is
// made then as well.
std::vector<call> connect_attempt_calls(lumo_connection_t created) {
    return joined({
        event_calls(0, "Connecting to message services agent"),
        {call{"OrvLumoCreateConnectionForServiceWithQueue",
              {int64_t{0}, int64_t{0}, kServiceName, h(lumo_get_main_queue()), int64_t{0}, int64_t{0}}},
         call{"OrvLumoConfigureConnection", {h(created), 1, h(nullptr)}}},
    });
}

using ConnectionTest = CenterTest;

TEST_F(ConnectionTest, ConnectCreatesStoresAndConfiguresOnce) {
    // init() alone does not connect.
    EXPECT_EQ(center_->connection(), nullptr);
    ASSERT_TRUE(center_->_connect());

    ASSERT_EQ(pd::connections().size(), 1u);
    const lumo_connection_t connection = pd::connections()[0];
    EXPECT_EQ(pd::calls(), connect_attempt_calls(connection));
    EXPECT_EQ(center_->connection(), connection);
    EXPECT_TRUE(pd::holds_disconnect_handler(connection));

    // Connected: one read of the field, nothing else.
    pd::clear_calls();
    EXPECT_TRUE(center_->_connect());
    EXPECT_THAT(pd::calls(), IsEmpty());
    EXPECT_EQ(center_->connection(), connection);
}

TEST_F(ConnectionTest, FailedCreationStillConfiguresAndTheNextConnectTriesAgain) {
    pd::set_connection_creation(false);
    // The second round shows that a failure leaves nothing behind: it logs, creates and configures
    // just like the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        pd::clear_calls();
        EXPECT_FALSE(center_->_connect());
        EXPECT_EQ(pd::calls(), connect_attempt_calls(nullptr));
        EXPECT_EQ(center_->connection(), nullptr);
    }
    // A handler given with a null connection is kept by nobody.
    EXPECT_EQ(center_->_retainCount(), 1);
}

TEST_F(ConnectionTest, NoticeOnConnectedCenterCancelsThenReleasesAndClears) {
    const lumo_connection_t connection = connect_quietly();
    pd::lose_connection(connection);
    pd::run_main_queue();

    // The cancel must come before the release, since the release gives up the center's reference
    // and may end the connection.
    EXPECT_EQ(pd::calls(), joined({
                               event_calls(0, "Message Services agent disconnected"),
                               event_calls(1, "Clearing out _connection, we're disconnected"),
                               {call{"lumo_connection_cancel", {h(connection)}},
                                call{"lumo_release", {h(connection)}}},
                           }));
    EXPECT_EQ(center_->connection(), nullptr);
    // The center's reference was the last one, so the connection is gone and not just forgotten.
    EXPECT_EQ(pd::ref_count(connection), 0);

    // The next connect makes a new connection with a handler of its own.
    pd::clear_calls();
    ASSERT_TRUE(center_->_connect());
    const lumo_connection_t second = center_->connection();
    EXPECT_NE(second, connection);
    EXPECT_EQ(pd::calls(), connect_attempt_calls(second));
    pd::lose_connection(second);
    pd::run_main_queue();
    // The second loss clears the field like the first, so the new handler works for the new
    // connection.
    EXPECT_EQ(center_->connection(), nullptr);
    EXPECT_EQ(pd::ref_count(second), 0);
}

TEST_F(ConnectionTest, NoticeWithoutConnectionOnlyLogs) {
    const lumo_event_handler_t notice = velk::center::make_agent_disconnect_handler(center_);
    // The handler is called directly while the field is null. Both messages are logged, but there
    // is no cancel or release on a null connection.
    notice();
    EXPECT_EQ(pd::calls(), joined({
                               event_calls(0, "Message Services agent disconnected"),
                               event_calls(1, "Clearing out _connection, we're disconnected"),
                           }));
    EXPECT_EQ(center_->connection(), nullptr);
}

TEST_F(ConnectionTest, DisconnectedWithoutConnectionLogsAndCallsNothingElse) {
    center_->_disconnected();
    // Only the level 1 message appears; the "agent disconnected" message in the test before comes
    // from the handler itself.
    EXPECT_EQ(pd::calls(), event_calls(1, "Clearing out _connection, we're disconnected"));
}

TEST_F(ConnectionTest, ForcedDisconnect) {
    // With nothing to disconnect the call still reports success, and not even a log gate is asked.
    EXPECT_TRUE(center_->_disconnect());
    EXPECT_THAT(pd::calls(), IsEmpty());

    const lumo_connection_t connection = connect_quietly();
    EXPECT_TRUE(center_->_disconnect());
    // A forced disconnect logs its own message and neither of the two that belong to a lost agent.
    EXPECT_EQ(pd::calls(), joined({
                               event_calls(1, "Forcing a disconnect, terminating connection"),
                               {call{"lumo_connection_cancel", {h(connection)}},
                                call{"lumo_release", {h(connection)}}},
                           }));
    EXPECT_EQ(center_->connection(), nullptr);
    EXPECT_EQ(pd::ref_count(connection), 0);
    // Cancelling made the connection drop its handler, and with it the
    // handler's reference to the center.
    EXPECT_FALSE(pd::holds_disconnect_handler(connection));
    // Only the reference from init() is left; 2 would mean that the handler still held the center.
    EXPECT_EQ(center_->_retainCount(), 1);
}

// The four connection messages, each with the Pello gate open at level 0
// only: the gate is asked at level 0, so the level-1 messages pass with
// level 1; with the gate closed none reaches Pello, and Orv is asked anyway.
struct connection_message {
    const char* text;
    int level;
    // A plain function pointer, so the table's lambdas can capture nothing and are given the
    // center instead.
    void (*provoke)(VelkMessageServicesCenter*);
};

void PrintTo(const connection_message& c, std::ostream* out) { *out << c.text; }

class ConnectionMessageTest : public CenterTest, public ::testing::WithParamInterface<connection_message> {};

TEST_P(ConnectionMessageTest, PelloGateIsAskedAtLevelZero) {
    const connection_message& m = GetParam();
    for (const bool pello_open : {true, false}) {
        SCOPED_TRACE(pello_open ? "Pello gate open at level 0" : "Pello gate closed");
        // Threshold 0 passes a question at level 0 and -1 passes none. If the gate were asked at
        // the message's own level, the two level 1 messages would not reach Pello at threshold 0,
        // and the test would fail.
        pd::set_pello_threshold(pello_open ? 0 : -1);
        pd::set_orv_gate(true);
        pd::clear_calls();
        m.provoke(center_);

        const std::vector<call> logged = log_calls();
        std::vector<call> expected = event_calls(m.level, m.text);
        // Index 1 of event_calls() is the Pello write. Without it three calls remain: the Pello
        // gate, the Orv gate and the Orv write.
        if (!pello_open) expected.erase(expected.begin() + 1);
        // The message stands first among whatever the provoking step logs.
        ASSERT_GE(logged.size(), expected.size());
        // Takes the first 4 or 3 log calls, since a step may log more: a lost agent goes on to log
        // the "Clearing out" message. The size check above keeps this range inside the vector.
        const std::vector<call> own(logged.begin(), logged.begin() + static_cast<long>(expected.size()));
        EXPECT_EQ(own, expected);
        // Brings the center back to having no connection for the second round; otherwise
        // _connect() would find one and log nothing.
        center_->_disconnect();
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllFour, ConnectionMessageTest,
    ::testing::Values(
        connection_message{"Connecting to message services agent", 0,
                           [](VelkMessageServicesCenter* c) { c->_connect(); }},
        connection_message{"Message Services agent disconnected", 0,
                           [](VelkMessageServicesCenter* c) {
                               c->_connect();
                               // Drops the log calls of _connect(), so that the message under test
                               // comes first.
                               pd::clear_calls();
                               pd::lose_connection(c->connection());
                               pd::run_main_queue();
                           }},
        connection_message{"Clearing out _connection, we're disconnected", 1,
                           [](VelkMessageServicesCenter* c) { c->_disconnected(); }},
        connection_message{"Forcing a disconnect, terminating connection", 1,
                           [](VelkMessageServicesCenter* c) {
                               c->_connect();
                               pd::clear_calls();
                               c->_disconnect();
                           }}));

TEST_F(ConnectionTest, GatesClosedMeanTwoGateCallsAndNoWrite) {
    pd::set_pello_threshold(-1);
    pd::set_orv_gate(false);
    center_->_disconnected();
    // Each gate is asked once, and the Orv gate is asked even though the Pello gate said no.
    EXPECT_EQ(pd::calls(), (std::vector<call>{
                               call{"PelloShouldLogZarnLevel", {std::string("VelkMessageServices"), 0}},
                               call{"_OrvWillLog", {std::string("MessageServices")}},
                           }));
}

TEST_F(ConnectionTest, EachHandlerCopyOwnsAReferenceToTheCenter) {
    {
        const lumo_event_handler_t handler = velk::center::make_agent_disconnect_handler(center_);
        // One reference from init() and one from the handler. The copy below makes 3, and the end
        // of the block gives both back.
        EXPECT_EQ(center_->_retainCount(), 2);
        const lumo_event_handler_t copy = handler;
        EXPECT_EQ(center_->_retainCount(), 3);
    }
    EXPECT_EQ(center_->_retainCount(), 1);
}

TEST_F(ConnectionTest, HeldConnectionKeepsItsCenterAlive) {
    // A center of its own, because this one ends inside the test while center_ has to last until
    // TearDown.
    VelkMessageServicesCenter* other = VelkMessageServicesCenter::init();
    ASSERT_TRUE(other->_connect());
    const lumo_connection_t connection = other->connection();
    // One reference belongs to this test and one to the handler that the connection holds.
    EXPECT_EQ(other->_retainCount(), 2);
    other->release();  // the caller's reference; the handler's remains
    EXPECT_EQ(other->_retainCount(), 1);

    pd::clear_calls();
    pd::lose_connection(connection);
    pd::run_main_queue();  // the handler runs on the live center, then is dropped with it
    // The last reference went with the handler, so other must not be used from here on; the checks
    // read only the recorded calls and the connection's count. The record holds four log calls for
    // each of the two messages, then the cancel and the release.
    EXPECT_THAT(pd::call_names(), ElementsAre("PelloShouldLogZarnLevel", "PelloLogZarnLevel", "_OrvWillLog",
                                              "_OrvAlwaysLog", "PelloShouldLogZarnLevel", "PelloLogZarnLevel",
                                              "_OrvWillLog", "_OrvAlwaysLog", "lumo_connection_cancel",
                                              "lumo_release"));
    EXPECT_EQ(pd::ref_count(connection), 0);
}

}  // namespace
}  // namespace center_test
