// SPDX-License-Identifier: Apache-2.0
// Whom the agent lets in and keeps: a caller busy before it runs its queue,
// or between two turns of it with a request half written, is answered;
// peers that stall in the middle of a frame lose their places
// to well-behaved newcomers, and a newcomer that finds every place held by
// complete clients is told why it is refused.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"
#include "raw_client.h"
#include "codec/wire_codec.h"
#include "lumo/lumo_main_queue.h"
#include "protocol/agent_request.h"
#include "protocol/agent_vocabulary.h"
#include "raw_frames.h"
#include "service/frame.h"

using namespace velk::test;

namespace {

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the agent sent on `fd` until it closed its end; `closed` says
// whether it did within `seconds`.
std::string read_until_closed(int fd, double seconds, bool& closed) {
    std::string got;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Whether the agent has closed `fd`, reading and dropping what it sent.
// Does not wait.
bool closed_by_agent(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// The frames in `bytes`: each frame's kind and, for an error frame, the
// reason it carries.
struct received_frame {
    lumo::service::frame_kind kind;
    uint64_t reply_serial;
    std::string reason;
};

std::vector<received_frame> frames_in(const std::string& bytes) {
    std::vector<received_frame> frames;
    size_t at = 0;
    while (bytes.size() - at >= lumo::service::kFrameHeaderSize) {
        const lumo::service::frame_header header = lumo::service::read_frame_header(bytes.data() + at);
        const size_t total = lumo::service::kFrameHeaderSize + header.length;
        if (bytes.size() - at < total) break;
        received_frame frame{static_cast<lumo::service::frame_kind>(header.kind), header.reply_serial, {}};
        if (frame.kind == lumo::service::frame_kind::error) {
            std::string why;
            lumo_ref body = lumo_ref::adopt(lumo::wire::decode(bytes.data() + at + lumo::service::kFrameHeaderSize,
                                                               header.length, 8, &why));
            if (lumo_get_type(body.get()) == LUMO_TYPE_STRING) frame.reason = lumo_string_get_string_ptr(body.get());
        }
        frames.push_back(frame);
        at += total;
    }
    return frames;
}

lumo_ref route_request() {
    return text_request({{"command", "route"}, {"GUID", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}});
}

int lines_containing(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// A handshake and the first 10 bytes of a request: a frame begun, never
// finished.
std::string stalled_frame() { return raw_frames::hello() + raw_frames::requests(1).substr(0, 10); }

class AgentAdmission : public agent_test {
protected:
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
        agent_test::TearDown();
    }
    // A raw connection the test closes at its end.
    int connect_raw() {
        const int fd = raw_connect(socket_path(), false);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

// The caller makes its request, is busy longer than the agent's first-frame
// deadline, and only then runs its queue: its handshake left when it
// connected, so the agent kept it, and the request is answered.
TEST_F(AgentAdmission, CallerBusyBeforeItRunsItsQueueIsAnswered) {
    constexpr int kDeadlineMs = 200;
    start_agent({}, {"LUMO_FIRST_FRAME_TIMEOUT_MS=" + std::to_string(kDeadlineMs),
                     "LUMO_PARTIAL_FRAME_TIMEOUT_MS=" + std::to_string(kDeadlineMs)});
    const int busy_ms[] = {3 * kDeadlineMs, 6 * kDeadlineMs};
    for (int busy : busy_ms) {
        test_client client;
        ASSERT_TRUE(client.connected());
        auto reply = std::make_shared<lumo_ref>();
        client.send(route_request(), [reply](lumo_object_t object) { *reply = lumo_ref::retain(object); });
        std::this_thread::sleep_for(std::chrono::milliseconds(busy));
        ASSERT_TRUE(run_main_queue_until([&] { return *reply || client.lost(); })) << busy;
        EXPECT_EQ(lumo_get_type(reply->get()), LUMO_TYPE_DICTIONARY) << "busy for " << busy << " ms\n"
                                                                     << agent_->errors();
        EXPECT_FALSE(client.lost()) << busy;
    }
    EXPECT_EQ(agent_->errors().find("no handshake within"), std::string::npos) << agent_->errors();
}

struct busy_writer_case {
    const char* name;
    size_t requests;     // route requests made before the first turn
    size_t guid_bytes;   // the GUID of each
    // What the agent may still hold for the caller once all is answered:
    // the room of a large frame goes with it, kept buffers stay.
    int64_t held_after;
};

void PrintTo(const busy_writer_case& c, std::ostream* out) { *out << c.name; }

class AgentBusyWriter : public AgentAdmission, public ::testing::WithParamInterface<busy_writer_case> {};

// The caller makes its requests, runs its queue for one short turn (which
// writes as much as the socket takes, leaving a frame begun), is busy past
// the five seconds the agent used to allow a frame begun, and runs its
// queue again: the rest goes out, and every request is answered.
TEST_P(AgentBusyWriter, IsAnsweredHoweverLongItIsBusyMidFrame) {
    constexpr auto kBusy = std::chrono::milliseconds(5500);
    // The cap and the budget small, as for a crowd: a frame begun counts
    // toward both, and neither closes a caller that is only busy.
    start_agent({}, {"LUMO_MAX_CLIENTS=4", "LUMO_MEMORY_BUDGET_BYTES=" + std::to_string(8 << 20)});
    test_client client;
    ASSERT_TRUE(client.connected());
    const busy_writer_case& c = GetParam();
    const std::string guid(c.guid_bytes, 'g');
    size_t answered = 0;
    size_t failed = 0;
    for (size_t i = 0; i < c.requests; ++i) {
        client.send(text_request({{"command", "route"}, {"GUID", guid.c_str()}}), [&](lumo_object_t reply) {
            (lumo_get_type(reply) == LUMO_TYPE_DICTIONARY ? answered : failed) += 1;
        });
    }
    lumo_main_queue_run_until([] { return false; }, 0.001);
    std::this_thread::sleep_for(kBusy);
    ASSERT_TRUE(run_main_queue_until([&] { return answered + failed == c.requests; }))
        << answered << " answered, " << failed << " failed";
    EXPECT_EQ(answered, c.requests) << agent_->errors();
    EXPECT_FALSE(client.lost());
    EXPECT_EQ(agent_->errors().find("still not whole"), std::string::npos) << agent_->errors();
    const lumo_ref status = client.ask(lumo_ref::adopt(velk::protocol::make_activity_status_request()));
    const int64_t held = lumo_dictionary_get_int64(
        lumo_dictionary_get_value(status.get(), velk::protocol::kStatusMemoryKey), velk::protocol::kStatusHeldKey);
    EXPECT_GT(held, 0);
    EXPECT_LE(held, c.held_after);
}

INSTANTIATE_TEST_SUITE_P(Requests, AgentBusyWriter,
                         ::testing::Values(busy_writer_case{"one_with_a_3_MB_GUID", 1, 3000000, 1 << 20},
                                           busy_writer_case{"twenty_thousand_small_ones", 20000, 36, 3 << 20}),
                         [](const ::testing::TestParamInfo<busy_writer_case>& info) { return info.param.name; });

struct partial_frame_case {
    const char* name;
    std::string bytes;
    bool closed;
};

// A frame begun must be whole within the deadline; a peer that only stays
// silent after whole frames keeps its connection.
TEST_F(AgentAdmission, FrameBegunAndNotFinishedClosesTheConnection) {
    constexpr int kStalled = 50;
    start_agent({}, {"LUMO_FIRST_FRAME_TIMEOUT_MS=0", "LUMO_PARTIAL_FRAME_TIMEOUT_MS=300"});
    const partial_frame_case cases[] = {
        {"a handshake and 10 bytes of a request", stalled_frame(), true},
        {"half a handshake", raw_frames::hello().substr(0, 12), true},
        {"a handshake and a whole request", raw_frames::hello() + raw_frames::requests(1), false},
        {"a handshake alone", raw_frames::hello(), false},
    };
    std::vector<int> crowd;
    for (int i = 0; i < kStalled; ++i) {
        crowd.push_back(connect_raw());
        ASSERT_TRUE(send_all(crowd.back(), stalled_frame()));
    }
    std::vector<int> fds;
    for (const partial_frame_case& c : cases) {
        fds.push_back(connect_raw());
        ASSERT_TRUE(send_all(fds.back(), c.bytes)) << c.name;
    }
    for (int fd : crowd) {
        bool closed = false;
        (void)read_until_closed(fd, hang_guard_seconds, closed);
        ASSERT_TRUE(closed) << agent_->errors();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].closed) continue;
        bool closed = false;
        (void)read_until_closed(fds[i], hang_guard_seconds, closed);
        EXPECT_TRUE(closed) << cases[i].name;
    }
    // Those that sent whole frames had their deadlines' worth and more.
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].closed) {
            EXPECT_FALSE(closed_by_agent(fds[i])) << cases[i].name;
        }
    }
    const std::string log = agent_->errors();
    const int lines = lines_containing(log, "is still not whole");
    EXPECT_GE(lines, 1) << log;
    EXPECT_LE(lines, 3) << "one line per second at most, for a crowd\n" << log;
}

// A crowd that sent its handshake and 10 bytes of a request holds every
// place, with no deadline to free one: a well-behaved newcomer still gets
// in, in the place of the oldest of the crowd.
TEST_F(AgentAdmission, StalledCrowdAtTheCapMakesRoomForANewcomer) {
    constexpr int kCap = 16;
    constexpr int kCrowd = 24;
    start_agent({}, {"LUMO_MAX_CLIENTS=" + std::to_string(kCap), "LUMO_FIRST_FRAME_TIMEOUT_MS=0",
                     "LUMO_PARTIAL_FRAME_TIMEOUT_MS=0"});
    std::vector<int> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(connect_raw());
        ASSERT_GE(crowd.back(), 0);
        ASSERT_TRUE(send_all(crowd.back(), stalled_frame()));
    }
    test_client newcomer;
    ASSERT_TRUE(newcomer.connected());
    lumo_ref reply = newcomer.ask(route_request());
    EXPECT_EQ(lumo_get_type(reply.get()), LUMO_TYPE_DICTIONARY) << agent_->errors();
    // The newcomer's place and those of the crowd past the cap came from
    // the crowd (each closed once the agent's loop gets to it); nobody was
    // refused.
    std::vector<bool> closed(crowd.size(), false);
    const auto closed_count = [&] {
        int count = 0;
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (!closed[i]) closed[i] = closed_by_agent(crowd[i]);
            count += closed[i] ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return closed_count() >= kCrowd - kCap + 1; }, hang_guard_seconds))
        << closed_count() << " closed\n"
        << agent_->errors();
    const std::string log = agent_->errors();
    EXPECT_NE(log.find("to make room for a newcomer"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// Every place is held by a complete client: the newcomer hears the agent's
// handshake and an error frame for the whole connection saying why, and
// the agent closes. Once a place is free a newcomer is served.
TEST_F(AgentAdmission, NewcomerRefusedWhenCompleteClientsHoldEveryPlace) {
    constexpr int kCap = 3;
    start_agent({}, {"LUMO_MAX_CLIENTS=" + std::to_string(kCap)});
    std::vector<std::unique_ptr<test_client>> served;
    for (int i = 0; i < kCap; ++i) {
        served.push_back(std::make_unique<test_client>());
        ASSERT_EQ(lumo_get_type(served.back()->ask(route_request()).get()), LUMO_TYPE_DICTIONARY);
    }
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // The agent may refuse and close before these bytes arrive (then the
    // send fails): the refusal is told either way, and read below.
    (void)send_all(fd, raw_frames::hello() + raw_frames::requests(1));
    bool closed = false;
    const std::vector<received_frame> frames = frames_in(read_until_closed(fd, hang_guard_seconds, closed));
    EXPECT_TRUE(closed);
    ASSERT_EQ(frames.size(), 2u) << agent_->errors();
    EXPECT_EQ(frames[0].kind, lumo::service::frame_kind::hello);
    EXPECT_EQ(frames[1].kind, lumo::service::frame_kind::error);
    EXPECT_EQ(frames[1].reply_serial, 0u);
    EXPECT_EQ(frames[1].reason, "too many clients (" + std::to_string(kCap) + ")");
    // Logged once the refused client is closed.
    EXPECT_TRUE(agent_->wait_for_error_text("refused the newest client", hang_guard_seconds)) << agent_->errors();

    // The agent hears of the leaver a moment later; until then a newcomer
    // is still refused.
    served.pop_back();
    // Bounded by the hang guard rather than a count of tries: on a loaded
    // machine the agent may take longer than a hundred refusals to hear.
    bool answered = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_guard_seconds);
    while (!answered && std::chrono::steady_clock::now() < give_up) {
        test_client later;
        ASSERT_TRUE(later.connected());
        lumo_ref reply;
        later.send(route_request(), [&](lumo_object_t object) { reply = lumo_ref::retain(object); });
        ASSERT_TRUE(run_main_queue_until([&] { return static_cast<bool>(reply); }));
        answered = lumo_get_type(reply.get()) == LUMO_TYPE_DICTIONARY;
    }
    EXPECT_TRUE(answered) << agent_->errors();
}

// The same refusal as the library and velkctl report it: its own outcome
// with the agent's reason for the outcome forms, (null, 0.0) for the plain
// form, and one line with a status of its own from velkctl.
TEST_F(AgentAdmission, RefusalIsItsOwnOutcomeAndVelkctlSaysSo) {
    constexpr int kCap = 2;
    start_agent({}, {"LUMO_MAX_CLIENTS=" + std::to_string(kCap)});
    std::vector<std::unique_ptr<test_client>> served;
    for (int i = 0; i < kCap; ++i) {
        served.push_back(std::make_unique<test_client>());
        ASSERT_EQ(lumo_get_type(served.back()->ask(route_request()).get()), LUMO_TYPE_DICTIONARY);
    }
    const std::string reason = "too many clients (" + std::to_string(kCap) + ")";
    VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();

    bool came = false;
    VelkMessageServicesOutcome outcome = VelkMessageServicesOutcome::answered;
    std::string description;
    center->requestRoutingWithOutcome([&](const VelkMessageServicesResult& result) {
        came = true;
        outcome = result.outcome;
        description = result.errorDescription != nullptr ? result.errorDescription : "(none)";
    });
    ASSERT_TRUE(run_main_queue_until([&] { return came; }));
    EXPECT_EQ(outcome, VelkMessageServicesOutcome::agentRefused) << VelkMessageServicesOutcomeName(outcome);
    EXPECT_STREQ(VelkMessageServicesOutcomeName(outcome), "agent refused");
    EXPECT_EQ(description, reason);

    bool plain_came = false;
    bool got_null = false;
    double interval = -1.0;
    center->requestRoutingWithCompletion([&](lumo_object_t dictionary, double callback_interval) {
        plain_came = true;
        got_null = dictionary == nullptr;
        interval = callback_interval;
    });
    ASSERT_TRUE(run_main_queue_until([&] { return plain_came; }));
    EXPECT_TRUE(got_null);
    EXPECT_EQ(interval, 0.0);

    const run_result velkctl =
        run_program(command_line(VELKCTL_EXE, {"route"}), agent_child_options({}), hang_guard_seconds);
    EXPECT_EQ(velkctl.exit_code, 9) << velkctl.errors;
    EXPECT_EQ(velkctl.errors, "velkctl: VelkMessageServicesAgent refused the connection: " + reason + "\n");
    EXPECT_EQ(velkctl.output, "");
}

}  // namespace
