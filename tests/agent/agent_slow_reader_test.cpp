// SPDX-License-Identifier: Apache-2.0
// A client that sends and never reads, against the real agent: once the
// replies it leaves unread pass the agent's bound (at most one reply past
// it), the agent closes it with one warning, and another client is served
// all along.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "agent_test_support.h"
#include "raw_client.h"
#include "lumo/lumo_main_queue.h"

using namespace velk::test;

namespace {

// Runs one test body once per listener thread count, with two clients on the same agent socket. A
// writer thread pushes a prebuilt stream of requests through a raw socket while the main thread
// asks through test_client and polls the agent's error output for the closing message. Only after
// that message appears is the writer joined and the raw socket drained, so the byte counter and
// the delivered frames are final when the figures are worked out. The helpers build the requests
// and count reply frames and log messages.
constexpr size_t kHeaderSize = 24;

// {"command": "route", "GUID": "m-1"} wanting a reply, msgpack by hand.
std::string route_request(uint64_t serial) {
    // The literal is split because a hex escape takes every hex digit after it: "\xa7command"
    // would swallow the c.
    static const std::string body = "\x82\xa7" "command" "\xa5" "route" "\xa4" "GUID" "\xa3" "m-1";
    return raw_request_bytes(serial, body);
}

// Frames of kind `kind` in `bytes` (whole ones only).
size_t count_frames(const std::string& bytes, uint8_t kind) {
    // Walks the frames by their headers: bytes 0 to 3 hold the payload length, lowest byte first,
    // and byte 4 the kind. With 100 bytes and payloads of 30, the first frame ends at 54; the
    // second would need 108, so it is not counted.
    size_t count = 0;
    for (size_t at = 0; at + kHeaderSize <= bytes.size();) {
        uint32_t length = 0;
        // The unsigned char step stops bytes from 0x80 up being sign-extended into the higher bits
        // of the length.
        for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        if (at + kHeaderSize + length > bytes.size()) break;
        if (static_cast<uint8_t>(bytes[at + 4]) == kind) ++count;
        at += kHeaderSize + length;
    }
    return count;
}

// The size of the first frame of kind `kind` in `bytes`, header included;
// 0 when there is none.
size_t first_frame_size(const std::string& bytes, uint8_t kind) {
    for (size_t at = 0; at + kHeaderSize <= bytes.size();) {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        if (static_cast<uint8_t>(bytes[at + 4]) == kind) return kHeaderSize + length;
        at += kHeaderSize + length;
    }
    return 0;
}

// The unsent bytes and the bound the agent's warning gives at the loss.
bool unsent_at_the_loss(const std::string& log, uint64_t& unsent, uint64_t& bound) {
    static const std::regex pattern("([0-9]+) bytes unsent, over the bound of ([0-9]+) bytes");
    std::smatch found;
    if (!std::regex_search(log, found, pattern)) return false;
    unsent = std::stoull(found[1].str());
    bound = std::stoull(found[2].str());
    return true;
}

// Counts non-overlapping occurrences, which equals lines only if the needle appears at most once
// in each. The needle must not be empty, or the search would never advance.
int lines_containing(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

struct slow_reader_case {
    const char* name;
    const char* loops;  // LUMO_LISTENER_THREADS of the agent
};

class AgentSlowReader : public agent_test, public ::testing::WithParamInterface<slow_reader_case> {};

TEST_P(AgentSlowReader, IsDisconnectedWithOneWarningWhileAnotherClientIsServed) {
    // The bound set at 2 MiB: some 9,000 replies unread pass it, so that a
    // sanitizer build on a busy machine gets there well inside the hang
    // guard (at the 16 MiB default it took some 70,000).
    constexpr uint64_t kBound = uint64_t{2} << 20;
    constexpr uint64_t kRequests = 100000;
    child_options options = output_files_in(dir());
    options.environment = {std::string("LUMO_LISTENER_THREADS=") + GetParam().loops,
                           "LUMO_MAX_QUEUED_BYTES=" + std::to_string(kBound)};
    agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {}), options);
    ASSERT_TRUE(agent_->wait_for_error_text("]: serving ", hang_guard_seconds)) << agent_->errors();

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

    // The requests go out from a thread in blocking writes until the agent
    // closes the socket; this thread keeps asking as a well-behaved client.
    std::atomic<uint64_t> sent_bytes{0};
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        std::string all = raw_hello_bytes();
        for (uint64_t serial = 1; serial <= kRequests; ++serial) all += route_request(serial);
        size_t at = 0;
        while (at < all.size()) {
            const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
            sent_bytes.store(at);
        }
        writer_done.store(true);
    });

    test_client client;
    ASSERT_TRUE(client.connected());
    int asked = 0;
    int answered = 0;
    const std::string closing = "too much unsent data (the peer is not reading)";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_guard_seconds);
    while (std::chrono::steady_clock::now() < deadline && agent_->errors().find(closing) == std::string::npos) {
        lumo_ref reply = client.ask(text_request({{"command", "route"}, {"GUID", "m-2"}}));
        ++asked;
        if (lumo_get_type(reply.get()) == LUMO_TYPE_DICTIONARY) ++answered;
    }
    ASSERT_NE(agent_->errors().find(closing), std::string::npos) << "the agent kept the client that never reads";
    // Served after the close too.
    ++asked;
    if (lumo_get_type(client.ask(text_request({{"command", "route"}})).get()) == LUMO_TYPE_DICTIONARY) ++answered;
    EXPECT_EQ(answered, asked);
    EXPECT_FALSE(client.lost());

    // What the agent managed to deliver before it gave up, read only now.
    ::shutdown(fd, SHUT_WR);
    writer.join();
    std::string delivered;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        delivered.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t frame_size = route_request(1).size();
    const uint64_t requests_sent = (sent_bytes.load() - raw_hello_bytes().size()) / frame_size;
    const std::string log = agent_->errors();
    const int warnings = lines_containing(log, "lumo warning");
    std::printf("[ figures ] %s: requests sent %llu of %llu, replies received before the close %zu, agent warning "
                "lines %d (closing %d); the other client answered %d of %d\n",
                GetParam().name, static_cast<unsigned long long>(requests_sent),
                static_cast<unsigned long long>(kRequests), count_frames(delivered, 3), warnings,
                lines_containing(log, closing), answered, asked);
    EXPECT_EQ(lines_containing(log, closing), 1) << log;
    EXPECT_EQ(warnings, 1) << "one warning for the client, not one per reply\n" << log;
    EXPECT_LT(requests_sent, kRequests) << "the agent read everything and never gave up";
    // Where the bound bites: at its value (LUMO_MAX_QUEUED_BYTES), the reply
    // that passed it the last one in.
    uint64_t unsent = 0;
    uint64_t bound = 0;
    ASSERT_TRUE(unsent_at_the_loss(log, unsent, bound)) << log;
    EXPECT_EQ(bound, kBound);
    const size_t reply_frame = first_frame_size(delivered, 3);
    ASSERT_GT(reply_frame, 0u);
    EXPECT_GT(unsent, bound);
    EXPECT_LE(unsent, bound + reply_frame) << "at most one reply past the bound";
    EXPECT_TRUE(agent_->running());
}

INSTANTIATE_TEST_SUITE_P(Loops, AgentSlowReader,
                         ::testing::Values(slow_reader_case{"one loop", "1"}, slow_reader_case{"four loops", "4"}),
                         [](const ::testing::TestParamInfo<slow_reader_case>& info) {
                             // Built from loops, giving "1_loops" and "4_loops", because
                             // GoogleTest does not accept the spaces in name.
                             return std::string(info.param.loops) + "_loops";
                         });

}  // namespace
