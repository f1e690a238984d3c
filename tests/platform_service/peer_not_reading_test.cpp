// SPDX-License-Identifier: Apache-2.0
// A peer that stops reading: once our unsent bytes for it pass the bound
// (by at most the frame that passed it), the connection is lost, on the
// client side and on the serving side alike. Every request pending on it
// hears of the loss exactly once, the disconnect handler runs once, and one
// warning says why; nothing is dropped silently.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_for;
using service_test::run_until;
using service_test::scoped_env;

constexpr size_t kBound = 256 * 1024;
const std::string kBoundText = "over the bound of " + std::to_string(kBound) + " bytes";
constexpr const char* kWhy = "too much unsent data (the peer is not reading)";
constexpr size_t kHeaderBytes = 24;

// The unsent bytes the warning in `lines` gives at the loss; 0 when none
// does.
size_t unsent_at_the_loss(const std::string& lines) {
    static const std::regex pattern("\\): ([0-9]+) bytes unsent, over the bound of");
    std::smatch found;
    return std::regex_search(lines, found, pattern) ? std::stoull(found[1].str()) : 0;
}

enum class sender { loop, other_thread };

struct client_case {
    const char* name;
    sender from;
};

void PrintTo(const client_case& c, std::ostream* out) { *out << c.name; }

class ClientWhosePeerStopsReading : public service_test::service_fixture,
                                    public ::testing::WithParamInterface<client_case> {};

// The noread peer accepts and never reads a byte: the socket buffers fill,
// then our own unsent bytes pass the bound.
TEST_P(ClientWhosePeerStopsReading, LosesTheConnectionAndAnswersEveryRequestOnce) {
    scoped_env limit("LUMO_MAX_QUEUED_BYTES", std::to_string(kBound));
    const std::string name = unique_name("noread");
    peer_process peer({"noread", name});
    ASSERT_TRUE(peer.ready());
    lumo_connection_t c = service_test::connect_to(name);
    ASSERT_NE(c, nullptr);
    reply_log replies;
    int lost = 0;
    int lost_at = 0;
    OrvLumoConfigureConnection(c, [&] { ++lost; lost_at = ++*replies.sequence; }, nullptr);

    const std::string chunk(64 * 1024, 'c');
    constexpr int kSends = 200;  // 12.5 MiB: far beyond the bound and any socket buffer
    // Made here, so that the sending thread never touches the log.
    std::vector<lumo_handler_t> handlers;
    for (int i = 0; i < kSends; ++i) handlers.push_back(replies.handler(i));
    std::atomic<int> returned{0};
    auto send_all = [&] {
        for (int i = 0; i < kSends; ++i) {
            lumo_object_t m = lumo_dictionary_create(nullptr, nullptr, 0);
            lumo_dictionary_set_data(m, "chunk", chunk.data(), chunk.size());
            lumo_connection_send_message_with_reply(c, m, lumo_get_main_queue(), handlers[static_cast<size_t>(i)]);
            lumo_release(m);
            // Never inside the call that registered it (on the loop, where
            // the handler would run).
            if (GetParam().from == sender::loop) {
                EXPECT_EQ(replies.calls(i), 0) << i;
            }
            returned.fetch_add(1);
            // Another thread gives the loop time to take each one, as a
            // steady sender would; else the busy-queue bound refuses them.
            if (GetParam().from == sender::other_thread) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The count is no event on the queue: a loop already asleep, every
        // reply and the loss heard, would not look at it again until the
        // wait's guard. An empty block wakes it to see the last send return.
        if (GetParam().from == sender::other_thread) lumo_queue_async(lumo_get_main_queue(), [] {});
    };
    lumo_log_capture_begin();
    std::thread other;
    if (GetParam().from == sender::loop) {
        lumo_queue_async(lumo_get_main_queue(), send_all);
    } else {
        other = std::thread(send_all);
    }
    ASSERT_TRUE(run_until([&] { return returned.load() == kSends && replies.total() == kSends && lost > 0; }))
        << replies.total() << " of " << kSends << " answered, lost " << lost;
    if (other.joinable()) other.join();
    run_for(0.1);  // room for a second answer or notice, which must not come

    EXPECT_EQ(lost, 1);
    int interrupted = 0;
    for (int i = 0; i < kSends; ++i) {
        ASSERT_EQ(replies.calls(i), 1) << i;
        const lumo_object_t answer = replies.at(i)[0].object;
        if (answer == lumo_error_connection_interrupted()) {
            ++interrupted;
        } else {
            // Only a send refused by the busy-queue bound, before the loop
            // saw it, is answered otherwise.
            EXPECT_EQ(answer, lumo_error_connection_invalid()) << i;
            EXPECT_EQ(GetParam().from, sender::other_thread) << i;
        }
    }
    EXPECT_GT(interrupted, kSends / 2);
    // The first send is pending when the bound is passed: its error comes
    // before the notice.
    EXPECT_LT(replies.at(0)[0].order, lost_at);
    EXPECT_EQ(service_test::captured_lumo_lines_containing(kWhy), 1) << service_test::captured_lumo_lines();
    EXPECT_EQ(service_test::captured_lumo_lines_containing(kBoundText), 1) << service_test::captured_lumo_lines();
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection"), 1)
        << service_test::captured_lumo_lines();
    // Where the bound bites: the frame that passed it is the last one in.
    const size_t unsent = unsent_at_the_loss(service_test::captured_lumo_lines());
    EXPECT_GT(unsent, kBound) << service_test::captured_lumo_lines();
    EXPECT_LE(unsent, kBound + kHeaderBytes + chunk.size() + 64) << "at most one frame past the bound";
    lumo_log_capture_end();

    // A send afterwards fails as on any lost connection, once, and quietly.
    lumo_log_capture_begin();
    reply_log later;
    lumo_object_t m = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_connection_send_message_with_reply(c, m, lumo_get_main_queue(), later.handler(0));
    lumo_release(m);
    ASSERT_TRUE(run_until([&] { return later.total() == 1; }));
    run_for(0.05);
    EXPECT_EQ(later.calls(0), 1);
    EXPECT_EQ(later.at(0)[0].object, lumo_error_connection_interrupted());
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(service_test::captured_lumo_lines(), "");
    lumo_log_capture_end();
    lumo_connection_cancel(c);
    lumo_release(c);
}

const client_case kClientCases[] = {
    {"from_the_loop", sender::loop},
    {"from_another_thread", sender::other_thread},
};

INSTANTIATE_TEST_SUITE_P(Sends, ClientWhosePeerStopsReading, ::testing::ValuesIn(kClientCases),
                         [](const ::testing::TestParamInfo<client_case>& info) { return info.param.name; });

class ServerWhoseClientStopsReading : public service_test::service_fixture {};

// The serving side: a client sends requests and never reads the replies.
// Replies are fire and forget, so a dropped one would be an answer its
// client waits for for ever; the connection ends instead.
TEST_F(ServerWhoseClientStopsReading, LosesTheClientOnceAndSaysWhyOnce) {
    scoped_env limit("LUMO_MAX_QUEUED_BYTES", std::to_string(kBound));
    const std::string name = unique_name("flooded");
    int requests = 0;
    int lost = 0;
    int accepted = 0;
    const std::string padding(4096, 'p');
    lumo_listener_t listener = lumo_listener_create(name.c_str(), lumo_get_main_queue(), [&](lumo_connection_t client) {
        ++accepted;
        lumo_connection_set_disconnect_handler(client, [&] { ++lost; });
        lumo_connection_set_message_handler(client, [&, client](lumo_object_t request) {
            ++requests;
            lumo_object_t reply = lumo_dictionary_create_reply(request);
            lumo_dictionary_set_data(reply, "padding", padding.data(), padding.size());
            lumo_connection_send_message(client, reply);
            lumo_release(reply);
        });
    });
    ASSERT_NE(listener, nullptr);
    constexpr int kRequests = 2000;  // 8 MiB of replies: far beyond the bound and any socket buffer
    lumo_log_capture_begin();
    peer_process flood({"flood", name, std::to_string(kRequests)});
    ASSERT_TRUE(flood.ready());
    ASSERT_TRUE(run_until([&] { return lost > 0 && lumo_listener_get_client_count(listener) == 0; }));
    EXPECT_EQ(flood.read_line(), "closed");  // the client saw its connection end
    run_for(0.1);

    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(lost, 1);
    EXPECT_GT(requests, 0);
    EXPECT_LE(requests, kRequests);
    EXPECT_EQ(service_test::captured_lumo_lines_containing(kWhy), 1) << service_test::captured_lumo_lines();
    EXPECT_EQ(service_test::captured_lumo_lines_containing(kBoundText), 1) << service_test::captured_lumo_lines();
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection client pid"), 1)
        << service_test::captured_lumo_lines();
    // Where the bound bites: the reply that passed it is the last one in.
    const size_t unsent = unsent_at_the_loss(service_test::captured_lumo_lines());
    EXPECT_GT(unsent, kBound) << service_test::captured_lumo_lines();
    EXPECT_LE(unsent, kBound + kHeaderBytes + padding.size() + 64) << "at most one reply past the bound";
    lumo_log_capture_end();
    lumo_listener_destroy(listener);
}

}  // namespace
