// SPDX-License-Identifier: Apache-2.0
// The serving side: many clients, bad clients, replies, the socket file,
// and socket activation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"
#include "raw_frames.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::reply_log;
using service_test::run_for;
using service_test::run_until;
using service_test::scoped_env;

// A listener in this process that answers every request with its "n" entry
// and the client's uid, and counts what happens.
class served : public service_test::service_fixture {
protected:
    // Clients go first, then the listener if a test has not destroyed it already, and the base
    // fixture last. Some tests cancel their clients themselves. The references are still released
    // here, so a test must not release what client() gave it.
    void TearDown() override {
        for (lumo_connection_t c : clients_) {
            lumo_connection_cancel(c);
            lumo_release(c);
        }
        clients_.clear();
        if (listener_ != nullptr) lumo_listener_destroy(listener_);
        listener_ = nullptr;
        service_fixture::TearDown();
    }

    // Starts the echo listener under a fresh name. Tests that need another client handler fill
    // name_ and listener_ themselves, and TearDown cleans up either way.
    void listen() {
        name_ = unique_name("listener");
        // Handlers run on the main queue, the same thread as the test body, so the counters need
        // no lock. They change while a test runs that queue.
        listener_ = lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [this](lumo_connection_t client) {
            ++accepted_;
            // This is a set, so several clients from one process leave a single entry.
            accepted_pids_.insert(lumo_connection_get_peer_pid(client));
            lumo_connection_set_disconnect_handler(client, [this] { ++server_side_lost_; });
            lumo_connection_set_message_handler(client, [this, client](lumo_object_t request) {
                ++requests_;
                // A request must name the connection it came in on. With many clients at once, a
                // mix-up would show here even if the reply still arrived.
                if (lumo_dictionary_get_remote_connection(request) != client) ++wrong_origin_;
                lumo_object_t reply = lumo_dictionary_create_reply(request);
                // Echoing "n" lets a test prove that an answer belongs to the request it was meant
                // for.
                lumo_dictionary_set_int64(reply, "n", lumo_dictionary_get_int64(request, "n"));
                lumo_dictionary_set_int64(reply, "uid", lumo_connection_get_peer_uid(client));
                lumo_connection_send_message(client, reply);
                lumo_release(reply);
                // Destroying comes after the send and within the same handler call, so the reply
                // can reach the client only if destruction flushes it. Clearing the pointer keeps
                // TearDown from destroying the listener again.
                if (destroy_after_reply_) {
                    lumo_listener_destroy(listener_);
                    listener_ = nullptr;
                }
            });
        });
        ASSERT_NE(listener_, nullptr);
    }

    // The fixture keeps the reference and the caller borrows it. A failed connect is recorded as a
    // test failure and returns null without being stored.
    lumo_connection_t client() {
        lumo_connection_t c = service_test::connect_to(name_);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) clients_.push_back(c);
        return c;
    }

    // Drops its own reference to the request once it is sent. The handler is delivered on the main
    // queue, so a caller must run that queue before expecting an answer.
    static void ask(lumo_connection_t c, int64_t n, const lumo_handler_t& handler) {
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_int64(request, "n", n);
        lumo_connection_send_message_with_reply(c, request, lumo_get_main_queue(), handler);
        lumo_release(request);
    }

    std::string socket_path() const { return dir() + "/" + name_; }

    std::string name_;
    lumo_listener_t listener_ = nullptr;
    std::vector<lumo_connection_t> clients_;
    // Goes up when the client handler runs, which is before any handshake has been seen, so silent
    // raw sockets count as well.
    int accepted_ = 0;
    std::set<int32_t> accepted_pids_;
    // Counts losses reported to the serving side: clients that left or were closed for bad frames,
    // but not those closed by destroying the listener.
    int server_side_lost_ = 0;
    int requests_ = 0;
    int wrong_origin_ = 0;
    bool destroy_after_reply_ = false;
};

TEST_F(served, ManyClientsAtOnceEachGetsItsOwnReplies) {
    listen();
    constexpr int kClients = 20;
    constexpr int kEach = 5;
    reply_log replies;
    for (int i = 0; i < kClients; ++i) {
        lumo_connection_t c = client();
        ASSERT_NE(c, nullptr);
        // The slot number doubles as the "n" sent: client 3, request 2 gives 3 * 5 + 2 = 17, so
        // the slots run from 0 to 99 without overlap.
        for (int j = 0; j < kEach; ++j) ask(c, i * kEach + j, replies.handler(i * kEach + j));
    }
    // A total of 100 alone could hide one slot answered twice and another not at all, so the loop
    // below checks that each slot was called once.
    ASSERT_TRUE(run_until([&] { return replies.total() == kClients * kEach; }));
    EXPECT_EQ(lumo_listener_get_client_count(listener_), static_cast<size_t>(kClients));
    for (int k = 0; k < kClients * kEach; ++k) {
        ASSERT_EQ(replies.calls(k), 1);
        EXPECT_EQ(lumo_dictionary_get_int64(replies.at(k)[0].object, "n"), k);
        EXPECT_EQ(lumo_dictionary_get_int64(replies.at(k)[0].object, "uid"), static_cast<int64_t>(::geteuid()));
    }
    EXPECT_EQ(wrong_origin_, 0);
    // Clients going away are noticed, and the listener lets go of them.
    for (lumo_connection_t c : clients_) lumo_connection_cancel(c);
    // Cancelling at the client end reaches the listener later through the queue, so the count has
    // to be waited for.
    ASSERT_TRUE(run_until([&] { return lumo_listener_get_client_count(listener_) == 0; }));
    EXPECT_EQ(server_side_lost_, kClients);
}

// The first field picks the bad sequence the peer sends, the second is text that must turn up in
// the log.
struct bad_client_case {
    const char* hostile;
    const char* reason;
    // Whether the client is dropped; else only its unreadable message is.
    bool dropped = true;
};

TEST_F(served, BadClientsAreDroppedWhileOthersAreServed) {
    listen();
    const bad_client_case cases[] = {
        {"garbage", "closing connection"},
        {"oversize", "frame larger than the limit"},
        {"malformed", "dropped a message on client pid", false},
        {"no-hello", "a frame before the handshake"},
        {"unknown-reply", "reply to unknown serial"},
        {"truncated", "in the middle of a frame"},
        {"deep", "nesting deeper than 64 at byte 66", false},
    };
    int kept = 0;
    // Counts the rows whose client stays connected. Of the seven rows two do, so kept is 2 and the
    // closings expected below are 7 - 2 = 5.
    for (const bad_client_case& c : cases) kept += c.dropped ? 0 : 1;
    std::vector<lumo_connection_t> good;
    // The good clients connect before the bad ones, so they live through all the closings and
    // drops, and are asked for answers afterwards.
    for (int i = 0; i < 3; ++i) good.push_back(client());
    lumo_log_capture_begin();
    std::vector<std::unique_ptr<peer_process>> bad;
    for (const bad_client_case& c : cases) {
        // Each bad client is a process of its own that connects to this listener. Holding the
        // objects keeps their pids at hand for the check further down.
        bad.push_back(std::make_unique<peer_process>(std::vector<std::string>{"client", c.hostile, name_}));
        ASSERT_TRUE(bad.back()->ready()) << c.hostile;
    }
    const int kBad = static_cast<int>(std::size(cases)) - kept;
    ASSERT_TRUE(run_until([&] { return server_side_lost_ == kBad; })) << service_test::captured_lumo_lines();
    // Dropped messages raise no disconnect, so they are waited for separately through the log.
    ASSERT_TRUE(run_until([&] { return service_test::captured_lumo_lines_containing("dropped a message") == kept; }))
        << service_test::captured_lumo_lines();
    // At least one line is asked for, not exactly one, because reasons overlap: "closing
    // connection" also matches the lines of the other clients that were closed. The exact count
    // follows.
    for (const bad_client_case& c : cases) {
        EXPECT_GE(service_test::captured_lumo_lines_containing(c.reason), 1) << c.hostile;
    }
    EXPECT_EQ(service_test::captured_lumo_lines_containing("closing connection client pid"), kBad)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    // The pid was noted at accept, so it must be present even for clients that were closed
    // afterwards.
    for (const auto& p : bad) EXPECT_EQ(accepted_pids_.count(p->pid()), 1u) << "its pid was seen";

    reply_log replies;
    for (size_t i = 0; i < good.size(); ++i) ask(good[i], static_cast<int64_t>(i), replies.handler(static_cast<int>(i)));
    ASSERT_TRUE(run_until([&] { return replies.total() == 3; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replies.at(i)[0].type, LUMO_TYPE_DICTIONARY);
    // Three good clients plus the two that lost just a message gives 5 still connected.
    ASSERT_TRUE(run_until([&] { return lumo_listener_get_client_count(listener_) == static_cast<size_t>(3 + kept); }));
    EXPECT_EQ(server_side_lost_, kBad);
}

TEST_F(served, ServerCanSendAMessageThatWantsNoReply) {
    name_ = unique_name("push");
    // The handler sends as soon as a client is accepted, without waiting for a request. It is sent
    // without a reply handler, so the receiver has nothing to answer.
    listener_ = lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [](lumo_connection_t client) {
        lumo_object_t note = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_string(note, "note", "hello client");
        lumo_connection_send_message(client, note);
        lumo_release(note);
    });
    ASSERT_NE(listener_, nullptr);
    lumo_connection_t c = client();
    std::string note;
    // Starts as true so that the final check passes only if the handler ran and got null from
    // lumo_dictionary_create_reply.
    bool reply_possible = true;
    // Set before the queue is run below, so the handler is in place when the pushed note is
    // delivered.
    lumo_connection_set_message_handler(c, [&](lumo_object_t message) {
        note = lumo_dictionary_get_string(message, "note");
        lumo_object_t reply = lumo_dictionary_create_reply(message);
        reply_possible = reply != nullptr;
        lumo_release(reply);
    });
    ASSERT_TRUE(run_until([&] { return !note.empty(); }));
    EXPECT_EQ(note, "hello client");
    EXPECT_FALSE(reply_possible);
}

TEST_F(served, DestroyFlushesRepliesRemovesItsSocketAndDropsClients) {
    listen();
    ASSERT_TRUE(std::filesystem::exists(socket_path()));
    lumo_connection_t c = client();
    int lost = 0;
    OrvLumoConfigureConnection(c, [&] { ++lost; }, nullptr);
    destroy_after_reply_ = true;  // in the same turn as the reply is sent
    reply_log replies;
    ask(c, 41, replies.handler(0));
    // The wait is for the loss, not the reply. Finding the reply already there afterwards shows
    // that it was delivered before the connection ended.
    ASSERT_TRUE(run_until([&] { return lost == 1; }));
    ASSERT_EQ(replies.calls(0), 1);
    EXPECT_EQ(lumo_dictionary_get_int64(replies.at(0)[0].object, "n"), 41);
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    // With the socket file gone there is nothing to connect to, so a new client gets null.
    EXPECT_EQ(service_test::connect_to(name_), nullptr);
    EXPECT_EQ(server_side_lost_, 0) << "a listener's own closing is no loss to report";
}

TEST_F(served, DestroyingTheListenerInsideItsClientHandlerIsSafe) {
    name_ = unique_name("selfdestruct");
    int handled = 0;
    // The handler leaves the new client without message or disconnect handlers and tears down the
    // listener that is calling it. The listener must therefore finish this call without relying on
    // itself or the client still being alive.
    listener_ = lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [this, &handled](lumo_connection_t) {
        ++handled;
        // The client is not retained: the listener's reference is its last.
        lumo_listener_destroy(listener_);
        listener_ = nullptr;
    });
    ASSERT_NE(listener_, nullptr);
    lumo_connection_t c = client();
    int lost = 0;
    OrvLumoConfigureConnection(c, [&] { ++lost; }, nullptr);
    // The client end learns of the destruction as an ordinary loss, reported once.
    ASSERT_TRUE(run_until([&] { return lost == 1; }));
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(served, StaleSocketIsReplacedLiveListenerIsNot) {
    name_ = unique_name("stale");
    // A socket file left by a process that died: bound, never listening.
    const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated even if
    // it were cut short.
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // the file behind with nobody listening.
    ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(dead);
    ASSERT_TRUE(std::filesystem::exists(socket_path()));

    // Succeeds on the same path because a socket file that nobody listens on does not count as
    // taken.
    listen();  // replaces it
    reply_log replies;
    ask(client(), 1, replies.handler(0));
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(replies.at(0)[0].type, LUMO_TYPE_DICTIONARY);

    lumo_log_capture_begin();
    // Now the path has a live listener, so creating a second one must fail and leave the first
    // one's socket file alone. The request after this shows that new clients still reach the
    // first.
    EXPECT_EQ(lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("another process is already listening there"), 1);
    lumo_log_capture_end();
    // The first listener still serves.
    ask(client(), 2, replies.handler(1));
    ASSERT_TRUE(run_until([&] { return replies.calls(1) == 1; }));
    EXPECT_EQ(lumo_dictionary_get_int64(replies.at(1)[0].object, "n"), 2);
}

TEST_F(served, FileOfAnotherKindIsLeftAlone) {
    name_ = unique_name("file");
    { std::ofstream(socket_path()) << "keep me"; }
    // The stream above was a temporary, so the text is already written to the file when the
    // listener finds it.
    lumo_log_capture_begin();
    EXPECT_EQ(lumo_listener_create(name_.c_str(), lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("not a socket"), 1);
    lumo_log_capture_end();
    // Reading the text back shows that the file was neither removed nor truncated by the refused
    // attempt.
    std::ifstream in(socket_path());
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(served, SocketFileIsPrivateWhateverTheUmask) {
    // A umask of 0 takes away no permission bits, so the 0600 checked below has to come from the
    // listener and not from the environment. The umask belongs to the whole process and is put
    // back right after the socket is made.
    const mode_t old_umask = ::umask(0);
    listen();
    ::umask(old_umask);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 also takes in the set-id and sticky bits, so the mode must be 0600 with none
    // of those set.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
}

// A raw client socket on the listener, for peers that do not speak the
// protocol properly.
int raw_connection(const std::string& path) {
    // Returns a blocking stream socket that the caller must close. A failed connect is recorded as
    // a test failure, but the descriptor is returned all the same.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// Whether the other end has closed `fd`: what it sent is read and dropped
// until the end of file. Does not wait.
bool closed_by_peer(int fd) {
    char buffer[4096];
    for (;;) {
        // Pending bytes, such as a handshake from the listener, are read away first, because the
        // end of file shows only after them. A caller must not need those bytes later.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return true;
        // "Nothing to read yet" and an interrupted call mean the connection still counts as open,
        // and callers poll again. Other errors, such as a reset, count as closed.
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

struct first_frame_case {
    const char* name;
    size_t hello_bytes;  // of the hello frame, sent at once
    bool closed;
};

TEST_F(served, ClientWithoutAHandshakeInTimeIsClosed) {
    // Set before the listener is created and in scope for the whole test, so the short deadline
    // applies to all clients here.
    scoped_env timeout("LUMO_FIRST_FRAME_TIMEOUT_MS", "200");
    listen();
    const std::string hello = raw_frames::hello();
    // The rows send nothing, half and all of the handshake. A partial one must not stop the clock,
    // while a complete one followed by silence must.
    const first_frame_case cases[] = {
        {"silent", 0, true},
        {"half a handshake", hello.size() / 2, true},
        {"handshake, then silent", hello.size(), false},
    };
    lumo_log_capture_begin();
    std::vector<int> fds;
    for (const first_frame_case& c : cases) {
        fds.push_back(raw_connection(socket_path()));
        ASSERT_EQ(::send(fds.back(), hello.data(), c.hello_bytes, MSG_NOSIGNAL), static_cast<ssize_t>(c.hello_bytes));
    }
    // A client of the platform, idle after connecting, is kept too.
    lumo_connection_t quiet = client();
    // The three raw sockets plus the quiet client make 4. All are accepted at once, since the
    // client handler does not wait for a handshake.
    ASSERT_TRUE(run_until([&] { return accepted_ == static_cast<int>(std::size(cases)) + 1; }));
    ASSERT_TRUE(service_test::poll_until([&] { return closed_by_peer(fds[0]) && closed_by_peer(fds[1]); }))
        << service_test::captured_lumo_lines();
    // Without this wait the third socket would look open merely because its 200 ms had not run out
    // yet.
    run_for(0.3);  // past the deadline of every case
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(closed_by_peer(fds[i]), cases[i].closed) << cases[i].name;
    }
    // Of the 4 accepted, the silent and the half-finished ones are gone, leaving 2.
    EXPECT_EQ(lumo_listener_get_client_count(listener_), 2u);
    // Both closings may share one log line if they fall within the same second, so one or two
    // lines are right.
    const int lines = service_test::captured_lumo_lines_containing("no handshake within 200 ms");
    EXPECT_GE(lines, 1) << service_test::captured_lumo_lines();
    EXPECT_LE(lines, 2) << "one line per second at most, for a crowd\n" << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    reply_log replies;
    ask(quiet, 7, replies.handler(0));
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(lumo_dictionary_get_int64(replies.at(0)[0].object, "n"), 7);
    for (int fd : fds) ::close(fd);
}

TEST_F(served, ClientsPastTheCapAreRefusedAtOnceWithFewLogLines) {
    // Set before the listener is created, so the fourth client is already one too many.
    scoped_env cap("LUMO_MAX_CLIENTS", "3");
    listen();
    std::vector<lumo_connection_t> served_clients;
    for (int i = 0; i < 3; ++i) served_clients.push_back(client());
    // The three places must be taken before the crowd arrives, or some of the raw sockets would be
    // let in.
    ASSERT_TRUE(run_until([&] { return accepted_ == 3; }));

    constexpr int kRefused = 20;
    lumo_log_capture_begin();
    std::vector<int> refused;
    // Connecting succeeds even for clients that will be refused, because the kernel completes it
    // from the backlog before the listener accepts. The refusal shows as an end of file instead.
    for (int i = 0; i < kRefused; ++i) refused.push_back(raw_connection(socket_path()));
    ASSERT_TRUE(service_test::poll_until([&] {
        for (int fd : refused) {
            if (!closed_by_peer(fd)) return false;
        }
        return true;
    })) << "a client past the cap waits instead of being refused";
    // Refused clients must be turned away before the client handler, so its count stays at the
    // three that were let in.
    EXPECT_EQ(accepted_, 3) << "a client past the cap reached the client handler";
    const int lines = service_test::captured_lumo_lines_containing("refused the newest client");
    EXPECT_GE(lines, 1) << service_test::captured_lumo_lines();
    // Twenty refusals may give at most three lines, which holds if logging is limited by time
    // rather than done per client.
    EXPECT_LE(lines, 3) << "one line per second at most, for a crowd\n" << service_test::captured_lumo_lines();
    EXPECT_GE(service_test::captured_lumo_lines_containing("the most LUMO_MAX_CLIENTS allows"), 1);
    lumo_log_capture_end();
    for (int fd : refused) ::close(fd);

    // Those within the cap are served; once one leaves, a new one gets in.
    reply_log replies;
    ask(served_clients[0], 1, replies.handler(0));
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(replies.at(0)[0].type, LUMO_TYPE_DICTIONARY);
    lumo_connection_cancel(served_clients[1]);
    // The place is free only once the listener has noticed the cancel. Connecting before the count
    // falls from 3 to 2 could get the new client refused.
    ASSERT_TRUE(run_until([&] { return lumo_listener_get_client_count(listener_) == 2; }));
    ask(client(), 2, replies.handler(1));
    ASSERT_TRUE(run_until([&] { return replies.calls(1) == 1; }));
    EXPECT_EQ(lumo_dictionary_get_int64(replies.at(1)[0].object, "n"), 2);
}

TEST_F(served, OutOfDescriptorsTheNewestIsRefusedAndAcceptingGoesOn) {
    listen();
    // A round trip first: the paths the loop takes are then warm, so that
    // UndefinedBehaviorSanitizer's type checks, which need descriptors of
    // their own the first time they meet a type, do not run while none are
    // to be had.
    reply_log replies;
    // Slot 1 goes to this warm-up request, slot 0 to the one made after descriptors are available
    // again.
    ask(client(), 2, replies.handler(1));
    ASSERT_TRUE(run_until([&] { return replies.calls(1) == 1; }));
    constexpr int kRefused = 5;
    // Made while descriptors are still to be had (the sanitizers need some
    // for their own checks, so little else runs meanwhile); connected once
    // none are.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    std::vector<int> refused;
    for (int i = 0; i < kRefused; ++i) refused.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor below a lowered limit taken: the listener's accept
    // fails with EMFILE.
    int highest = 0;
    // Finds the highest descriptor in use, so that the lowered limit stays above those already
    // open. The scan stops at 65536 to stay short when the limit is huge.
    for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved.rlim_cur); ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    rlimit lowered = saved;
    // The limit is one above the highest number allowed. With 40 as the highest in use it becomes
    // 48, so 41 to 47 and any gaps below are what remains to fill.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // The loop must have ended because the table is full. Any other error would mean that accept
    // could still get a descriptor.
    ASSERT_EQ(errno, EMFILE);

    lumo_log_capture_begin();
    for (int fd : refused) {
        // Connecting needs no new descriptor on this side, but accepting in the listener does, and
        // both share this process's limit.
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    // The result is kept and checked later, so that the fillers are closed and the limit restored
    // before an expectation has to format a message, which may itself need descriptors.
    const bool all_refused = service_test::poll_until([&] {
        for (int fd : refused) {
            if (!closed_by_peer(fd)) return false;
        }
        return true;
    });
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(all_refused) << "out of descriptors, the newest client waited instead of being refused";
    // The refused clients never reached the client handler, so the count is still that of the
    // warm-up client.
    EXPECT_EQ(accepted_, 1) << "only the first client";
    const int lines = service_test::captured_lumo_lines_containing("out of descriptors (Too many open files)");
    EXPECT_GE(lines, 1) << service_test::captured_lumo_lines();
    EXPECT_LE(lines, 2) << service_test::captured_lumo_lines();
    // Refusing has to be enough to keep up. A line about pausing would mean the listener had
    // stopped accepting for a while.
    EXPECT_EQ(service_test::captured_lumo_lines_containing("pausing"), 0) << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    for (int fd : refused) ::close(fd);

    // With descriptors to be had again, clients are served.
    ask(client(), 3, replies.handler(0));
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    EXPECT_EQ(lumo_dictionary_get_int64(replies.at(0)[0].object, "n"), 3);
}

class Connect : public service_test::service_fixture {
protected:
    // A socket bound at the service's path, listening with `backlog` or
    // not listening at all (a stale leftover), never accepting.
    int bind_raw(const std::string& name, int backlog) {
        // The caller closes the returned descriptor. A negative backlog skips listen() and leaves
        // a bound path that refuses connections.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (dir() + "/" + name).c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
        return fd;
    }
};

// Two ways to have no service are tried: no file at the path, and a file whose socket is bound but
// not listening. Both must give null without a log line.
TEST_F(Connect, NobodyListeningGivesNullQuietly) {
    const std::string stale = unique_name("stale");
    const int leftover = bind_raw(stale, -1);
    lumo_log_capture_begin();
    EXPECT_EQ(service_test::connect_to(unique_name("absent")), nullptr);
    EXPECT_EQ(service_test::connect_to(stale), nullptr);
    EXPECT_EQ(service_test::captured_lumo_lines(), "") << "nobody listening is an answer, not a fault";
    lumo_log_capture_end();
    ::close(leftover);
}

TEST_F(Connect, FullBacklogFailsAfterABoundedWait) {
    const std::string name = unique_name("busy");
    const int busy = bind_raw(name, 0);  // room for one waiting client, never accepted
    // Succeeds although nobody ever accepts it, so a non-null connection does not mean that the
    // other side has answered. It occupies the one place in the backlog.
    lumo_connection_t first = service_test::connect_to(name);
    ASSERT_NE(first, nullptr);
    lumo_log_capture_begin();
    // With the backlog full this attempt has to give up by itself. If the wait had no bound, the
    // test would hang here.
    lumo_connection_t second = service_test::connect_to(name);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(service_test::captured_lumo_lines_containing("backlog stayed full"), 1)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    lumo_connection_cancel(first);
    lumo_release(first);
    lumo_release(second);
    ::close(busy);
}

class Activation : public service_test::service_fixture {};

TEST_F(Activation, ServesTheSocketHandedOverBySystemdSocketActivate) {
    const std::string name = unique_name("activated");
    const std::string path = dir() + "/" + name;
    // The activator binds and listens on the path, then starts the peer program when a first
    // client arrives and hands it the socket. The -E option passes the service directory on to
    // that program.
    peer_process activator("/usr/bin/systemd-socket-activate",
                           {"-l", path, "-E", "LUMO_SERVICE_DIR", service_test::peer_program(), "activated"}, false);
    // The file appears at bind, before the socket listens: until then a
    // connect is refused, so wait for one that succeeds.
    lumo_connection_t c = nullptr;
    // poll_until asks more than once after the answer is yes: connect once.
    ASSERT_TRUE(service_test::poll_until([&] {
        if (c == nullptr) c = service_test::connect_to(name);
        return c != nullptr;
    }));
    reply_log replies;
    lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(request, "command", "hello");
    lumo_connection_send_message_with_reply(c, request, lumo_get_main_queue(), replies.handler(0));
    lumo_release(request);
    // The request may be sent before the service is up: the connection waits in the socket the
    // activator opened, and the reply comes once the program has taken it over.
    ASSERT_TRUE(run_until([&] { return replies.calls(0) == 1; }));
    lumo_object_t reply = replies.at(0)[0].object;
    ASSERT_EQ(lumo_get_type(reply), LUMO_TYPE_DICTIONARY);
    EXPECT_STREQ(lumo_dictionary_get_string(reply, "command"), "hello");
    // The service reports whether the activation variables were still set after it took the
    // socket. They must be gone, so that its own children do not take them as theirs.
    EXPECT_FALSE(lumo_dictionary_get_bool(reply, "activation_env_left"));
    lumo_connection_cancel(c);
    lumo_release(c);
}

// Restores fd 3 and the activation variables after a test that fakes them.
class fake_activation {
public:
    // Copies fd 3 to a free number from 10 upwards, out of the way of the fakes. If fd 3 was not
    // open this gives -1, and the destructor then just closes whatever a test put there.
    fake_activation() : saved_fd3_(::fcntl(3, F_DUPFD_CLOEXEC, 10)) {}
    ~fake_activation() {
        if (saved_fd3_ >= 0) {
            ::dup2(saved_fd3_, 3);
            ::close(saved_fd3_);
        } else {
            ::close(3);
        }
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
    }
    // Overwrites both variables, so one test can make several offers in a row. It does not touch
    // fd 3, which a test sets up separately.
    void offer(const std::string& pid, const char* fds) {
        ::setenv("LISTEN_PID", pid.c_str(), 1);
        ::setenv("LISTEN_FDS", fds, 1);
    }

private:
    // The saved copy of fd 3, or -1 if it was not open. It is closed after being put back.
    int saved_fd3_;
};

// Goes through four offers in turn: no variables, another process's pid, a descriptor of the wrong
// kind, and a count of zero. None may yield a listener.
TEST_F(Activation, NothingIsServedWithoutAUsableHandedOverSocket) {
    fake_activation fake;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    EXPECT_EQ(lumo_listener_create_activated(lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);

    // Offered to another process: not ours to take, and left as it was.
    fake.offer(std::to_string(::getpid() + 1), "1");
    // LISTEN_PID names the process the sockets are meant for. A different pid means the variables
    // were merely inherited, so they must stay in place, as the next check shows.
    EXPECT_EQ(lumo_listener_create_activated(lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);
    EXPECT_NE(std::getenv("LISTEN_PID"), nullptr);

    // Ours, but fd 3 is a pipe rather than a listening socket.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::dup2(pipe_fds[0], 3);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    fake.offer(std::to_string(::getpid()), "1");
    lumo_log_capture_begin();
    EXPECT_EQ(lumo_listener_create_activated(lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);
    // Passed descriptors start at 3 by the systemd convention, so the pipe end placed there is
    // what gets examined and named in the log.
    EXPECT_EQ(service_test::captured_lumo_lines_containing("the activated socket (fd 3) is unusable: not a socket"), 1);
    lumo_log_capture_end();
    // Once the offer is addressed to this process it is used up even when the descriptor turns out
    // to be unusable, unlike the offer to another pid above.
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr) << "the variables are consumed";

    // No descriptors offered.
    fake.offer(std::to_string(::getpid()), "0");
    // The pid matches this time, but a count of 0 means there is no descriptor to take, so fd 3
    // must not be tried.
    EXPECT_EQ(lumo_listener_create_activated(lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);
}

}  // namespace
