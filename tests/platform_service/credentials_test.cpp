// SPDX-License-Identifier: Apache-2.0
// Only this user or root may be at the other end of a connection, on
// either side.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "root_cases.h"
#include "service/peer_credentials.h"
#include "service_test_support.h"

namespace {

using lumo::service::peer_allowed;
using service_test::peer_process;
using service_test::run_until;

// One pairing of the uid at the other end with our own, and whether the two may talk.
struct uid_case {
    uint32_t peer;
    uint32_t me;
    bool allowed;
};

TEST(PeerAllowed, OwnUserOrRootOnly) {
    // The rule is not symmetric: a peer with uid 0 is accepted by user 1000, but a root process
    // does not accept user 1000. The uids 999 and 1001 sit right beside 1000, so a comparison by
    // order instead of equality would show up.
    const uid_case cases[] = {
        {1000, 1000, true},   {0, 1000, true},       {0, 0, true},          {1000, 0, false},
        {1001, 1000, false},  {65534, 1000, false},  {UINT32_MAX, 1000, false}, {999, 1000, false},
        {1000, UINT32_MAX, false},
    };
    for (const uid_case& c : cases) {
        EXPECT_EQ(peer_allowed(c.peer, c.me), c.allowed) << "peer " << c.peer << " me " << c.me;
    }
}

class Credentials : public service_test::service_fixture {
protected:
    void SetUp() override {
        // Checked before the base class sets anything up. It covers the whole class, so the
        // same-user test below also needs root.
        VELK_SKIP_UNLESS_ROOT("act as another user");
        service_fixture::SetUp();
    }
};

TEST_F(Credentials, ServerOfAnotherUserIsRefused) {
    const std::string name = unique_name("foreign");
    peer_process foreign({"foreign-server", name});
    ASSERT_TRUE(foreign.ready());
    // Capture starts only once the server is ready, so the single expected line belongs to the
    // connect that follows.
    lumo_log_capture_begin();
    EXPECT_EQ(service_test::connect_to(name), nullptr);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("served by uid 65534"), 1)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
}

TEST_F(Credentials, ClientOfAnotherUserIsClosedUnserved) {
    const std::string name = unique_name("guarded");
    // The handler holds a reference to this counter, so the listener must be destroyed before the
    // function returns, on the skip path too.
    int clients = 0;
    lumo_listener_t listener =
        lumo_listener_create(name.c_str(), lumo_get_main_queue(), [&](lumo_connection_t) { ++clients; });
    ASSERT_NE(listener, nullptr);
    // Capture has to begin before the client process starts, since it may be refused before ready
    // returns.
    lumo_log_capture_begin();
    peer_process foreign({"foreign-client", name});
    if (!foreign.ready()) {
        // The skip leaves the function at once, so capture and listener are ended by hand first.
        lumo_log_capture_end();
        lumo_listener_destroy(listener);
        GTEST_SKIP() << "this machine does not let a process switch users keeping CAP_DAC_OVERRIDE";
    }
    ASSERT_TRUE(run_until([] { return service_test::captured_lumo_lines_containing("refused a client of uid 65534") == 1; }))
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    // The refusal is checked from both ends: the client reports its connection closed, while here
    // the handler never ran and no client is counted.
    EXPECT_EQ(foreign.read_line(), "closed");
    EXPECT_EQ(clients, 0);
    EXPECT_EQ(lumo_listener_get_client_count(listener), 0u);
    lumo_listener_destroy(listener);
}

TEST_F(Credentials, SameUserIsServedAndSeenOnBothSides) {
    const std::string name = unique_name("same");
    uint32_t seen_uid = UINT32_MAX;
    int32_t seen_pid = 0;
    lumo_listener_t listener = lumo_listener_create(name.c_str(), lumo_get_main_queue(), [&](lumo_connection_t c) {
        // The uid is stored before the pid because the wait below watches only the pid; once that
        // is non-zero, both are set. Zero serves as the unset mark.
        seen_uid = lumo_connection_get_peer_uid(c);
        seen_pid = lumo_connection_get_peer_pid(c);
    });
    ASSERT_NE(listener, nullptr);
    lumo_connection_t client = service_test::connect_to(name);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(run_until([&] { return seen_pid != 0; }));
    // Client and listener live in this one process, so each end must report the same uid and pid,
    // our own.
    EXPECT_EQ(seen_uid, ::geteuid());
    EXPECT_EQ(seen_pid, ::getpid());
    EXPECT_EQ(lumo_connection_get_peer_uid(client), ::geteuid());
    EXPECT_EQ(lumo_connection_get_peer_pid(client), ::getpid());
    lumo_connection_cancel(client);
    lumo_release(client);
    lumo_listener_destroy(listener);
}

}  // namespace
