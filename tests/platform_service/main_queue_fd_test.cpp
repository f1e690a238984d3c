// SPDX-License-Identifier: Apache-2.0
// The main queue driven from the application's own loop: only poll() on
// lumo_main_queue_get_fd and lumo_main_queue_dispatch, never a run of the
// queue. A program of its own, because once the descriptor is handed out
// it stays armed for the life of the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_signal_watch.h"
#include "service_test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;
using service_test::kHangGuardSeconds;
using service_test::peer_process;
using service_test::reply_log;

// Whether the queue's descriptor becomes readable within `timeout_ms`.
bool readable(int timeout_ms) {
    pollfd watched{lumo_main_queue_get_fd(), POLLIN, 0};
    return ::poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN) != 0;
}

// An application's loop: waits on the descriptor and dispatches when it is
// readable, until `done` or the hang guard. Counts its wake-ups and those
// that found nothing to run, so that a busy loop shows.
struct app_loop {
    int wakeups = 0;
    int idle_wakeups = 0;
    size_t largest_dispatch = 0;

    bool run_until(const std::function<bool()>& done) {
        const auto deadline = clock_type::now() + std::chrono::duration<double>(kHangGuardSeconds);
        while (!done()) {
            if (clock_type::now() >= deadline) return false;
            if (!readable(100)) continue;
            ++wakeups;
            const size_t ran = lumo_main_queue_dispatch();
            if (ran == 0) ++idle_wakeups;
            largest_dispatch = std::max(largest_dispatch, ran);
        }
        return true;
    }
};

// Runs what is left from earlier tests, until the descriptor reads idle.
void settle() {
    for (int i = 0; i < 100 && readable(0); ++i) lumo_main_queue_dispatch();
}

class MainQueueFd : public service_test::service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        ASSERT_GE(lumo_main_queue_get_fd(), 0);
        settle();
    }
};

// Declared first, so that (run in order) the descriptor is made here, after
// the closure was posted.
TEST_F(MainQueueFd, WorkPostedBeforeTheDescriptorMakesItReadable) {
    bool ran = false;
    lumo_queue_async(lumo_get_main_queue(), [&] { ran = true; });
    EXPECT_TRUE(readable(0));
    EXPECT_EQ(lumo_main_queue_dispatch(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(readable(0));
}

TEST_F(MainQueueFd, SameDescriptorEveryCallAndIdleMeansNotReadable) {
    const int fd = lumo_main_queue_get_fd();
    int from_thread = -2;
    std::thread([&] { from_thread = lumo_main_queue_get_fd(); }).join();
    EXPECT_EQ(from_thread, fd);
    EXPECT_FALSE(readable(300));  // no busy loop: an idle queue stays quiet
    EXPECT_EQ(lumo_main_queue_dispatch(), 0u);
    EXPECT_FALSE(readable(0));
}

TEST_F(MainQueueFd, ClosuresPostedFromOtherThreadsWakeItAndRunOnTheDispatchingThread) {
    constexpr int kThreads = 3;
    constexpr int kEach = 200;
    std::atomic<int> count{0};
    std::atomic<int> wrong_thread{0};
    const auto loop_thread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                lumo_queue_async(lumo_get_main_queue(), [&] {
                    if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
                    ++count;
                });
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    app_loop loop;
    EXPECT_TRUE(loop.run_until([&] { return count.load() == kThreads * kEach; }));
    for (auto& t : posters) t.join();
    EXPECT_EQ(wrong_thread.load(), 0);
    // One post that comes while the loop sleeps wakes it.
    std::thread late([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lumo_queue_async(lumo_get_main_queue(), [] {});
    });
    EXPECT_TRUE(readable(static_cast<int>(kHangGuardSeconds * 1000)));
    late.join();
    EXPECT_EQ(lumo_main_queue_dispatch(), 1u);
    EXPECT_FALSE(readable(0));
}

TEST_F(MainQueueFd, ClosuresPostedByClosuresRunInTheSameDispatch) {
    std::vector<int> order;
    lumo_queue_async(lumo_get_main_queue(), [&] {
        lumo_queue_async(lumo_get_main_queue(), [&] { order.push_back(2); });
        order.push_back(1);
    });
    EXPECT_EQ(lumo_main_queue_dispatch(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(readable(0));
}

TEST_F(MainQueueFd, AQueueThatRefillsItselfGivesTheLoopItsTurnBack) {
    constexpr int kRounds = 1000;
    int rounds = 0;
    std::function<void()> again = [&] {
        if (++rounds < kRounds) lumo_queue_async(lumo_get_main_queue(), again);
    };
    lumo_queue_async(lumo_get_main_queue(), again);
    const size_t first = lumo_main_queue_dispatch();
    EXPECT_LT(first, static_cast<size_t>(kRounds));  // returned before the end
    EXPECT_TRUE(readable(0));                        // and says there is more
    app_loop loop;
    EXPECT_TRUE(loop.run_until([&] { return rounds == kRounds; }));
    EXPECT_LE(loop.largest_dispatch, first);
    settle();
    EXPECT_FALSE(readable(0));
}

TEST_F(MainQueueFd, DispatchFromInsideAClosureRunsNothing) {
    size_t inner = 99;
    bool second = false;
    lumo_queue_async(lumo_get_main_queue(), [&] { inner = lumo_main_queue_dispatch(); });
    lumo_queue_async(lumo_get_main_queue(), [&] { second = true; });
    EXPECT_EQ(lumo_main_queue_dispatch(), 2u);
    EXPECT_EQ(inner, 0u);
    EXPECT_TRUE(second);
}

TEST_F(MainQueueFd, WorkLeftBehindByARunStillShows) {
    // A run that returns as soon as its condition holds leaves the closure
    // that its handler posted; the descriptor must not hide it.
    bool done = false;
    bool follow_up = false;
    lumo_queue_async(lumo_get_main_queue(), [&] {
        done = true;
        lumo_queue_async(lumo_get_main_queue(), [&] { follow_up = true; });
    });
    ASSERT_TRUE(lumo_main_queue_run_until([&] { return done; }, kHangGuardSeconds));
    ASSERT_FALSE(follow_up);
    EXPECT_TRUE(readable(0));
    lumo_main_queue_dispatch();
    EXPECT_TRUE(follow_up);
}

// A peer process as the other end of a real socket.
class MainQueueFdPeer : public MainQueueFd {
protected:
    void start_peer(const char* mode) {
        name_ = unique_name(mode);
        peer_ = std::make_unique<peer_process>(std::vector<std::string>{mode, name_});
        ASSERT_TRUE(peer_->ready());
        connection_ = service_test::connect_to(name_);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override {
        lumo_connection_cancel(connection_);
        connection_ = lumo_release(connection_);
        settle();
        peer_.reset();
        MainQueueFd::TearDown();
    }
    void send(int tag, reply_log& replies) {
        lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
        lumo_dictionary_set_int64(request, "tag", tag);
        lumo_connection_send_message_with_reply(connection_, request, lumo_get_main_queue(), replies.handler(tag));
        lumo_release(request);
    }

    std::string name_;
    std::unique_ptr<peer_process> peer_;
    lumo_connection_t connection_ = nullptr;
};

TEST_F(MainQueueFdPeer, RequestsAndRepliesOverARealSocket) {
    start_peer("serve");
    reply_log replies;
    // One round trip, then a burst of them in flight at once.
    for (const int count : {1, 100}) {
        SCOPED_TRACE(count);
        const int first = replies.total();
        for (int i = 0; i < count; ++i) send(first + i, replies);
        EXPECT_FALSE(replies.total() > first);  // never inside the send
        app_loop loop;
        ASSERT_TRUE(loop.run_until([&] { return replies.total() == first + count; }));
        for (int i = first; i < first + count; ++i) {
            ASSERT_EQ(replies.calls(i), 1) << i;
            ASSERT_EQ(replies.at(i)[0].type, LUMO_TYPE_DICTIONARY) << i;
            EXPECT_EQ(lumo_dictionary_get_int64(replies.at(i)[0].object, "tag"), i);
        }
        // Each wake-up had work to do but for a stray one now and then: the
        // descriptor is not readable while the loop only waits for the peer.
        EXPECT_LE(loop.idle_wakeups, 3) << loop.wakeups << " wake-ups";
    }
    EXPECT_FALSE(readable(200));
}

TEST_F(MainQueueFdPeer, ReplyTimeoutFiresThroughTheDescriptor) {
    service_test::scoped_env timeout("LUMO_REPLY_TIMEOUT_MS", "300");
    start_peer("noread");
    reply_log replies;
    const auto sent = clock_type::now();
    send(0, replies);
    app_loop loop;
    ASSERT_TRUE(loop.run_until([&] { return replies.total() == 1; }));
    const auto waited = clock_type::now() - sent;
    EXPECT_EQ(replies.at(0)[0].object, lumo_error_timed_out());
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // The timer woke the loop, not a spin while waiting for it.
    EXPECT_LE(loop.idle_wakeups, 3) << loop.wakeups << " wake-ups";
}

// What could make an epoll set readable with nobody outside acting: the
// timers in it (and in the sets nested in it) and its eventfds, read from
// /proc/self/fdinfo.
struct wakers {
    int timers = 0;
    int armed_timers = 0;
    int raised_eventfds = 0;
};

std::string kind_of(int fd) {
    char target[128];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string fdinfo_of(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void collect_wakers(int epoll_fd, wakers& out, std::set<int>& seen) {
    if (!seen.insert(epoll_fd).second) return;
    std::istringstream lines(fdinfo_of(epoll_fd));
    std::string line;
    while (std::getline(lines, line)) {
        int member = -1;
        if (std::sscanf(line.c_str(), "tfd: %d", &member) != 1) continue;
        const std::string kind = kind_of(member);
        const std::string info = fdinfo_of(member);
        if (kind == "anon_inode:[timerfd]") {
            ++out.timers;
            if (info.find("it_value: (0, 0)") == std::string::npos) ++out.armed_timers;
        } else if (kind == "anon_inode:[eventfd]") {
            const size_t at = info.find("eventfd-count:");
            if (at != std::string::npos && std::stoull(info.substr(at + 14), nullptr, 16) != 0) ++out.raised_eventfds;
        } else if (kind == "anon_inode:[eventpoll]") {
            collect_wakers(member, out, seen);
        }
    }
}

// An idle queue, with a live connection that has nothing to say and a
// signal watch: nothing in its set can make it readable by itself. Every
// timer there is disarmed and no eventfd is raised, so it stays unreadable
// however long it waits (ten minutes or for ever), not just for the short
// look taken here.
TEST_F(MainQueueFdPeer, AnIdleQueueHasNothingArmedThatCouldWakeIt) {
    start_peer("serve");
    reply_log replies;
    send(0, replies);  // a round trip: both handshakes are in
    app_loop loop;
    ASSERT_TRUE(loop.run_until([&] { return replies.total() == 1; }));
    const int watched[] = {SIGUSR2};
    const std::unique_ptr<lumo_signal_watch, void (*)(lumo_signal_watch_t)> watch(
        lumo_signal_watch_create(lumo_get_main_queue(), watched, 1, [](int) {}), lumo_signal_watch_destroy);
    ASSERT_TRUE(watch);
    settle();
    EXPECT_FALSE(readable(300));
    if (::access("/proc/self/fdinfo", R_OK) != 0) GTEST_SKIP() << "no /proc here to read the set's members from";
    wakers found;
    std::set<int> seen;
    collect_wakers(lumo_main_queue_get_fd(), found, seen);
    EXPECT_GE(found.timers, 1) << "the queue's timers are in its set";
    EXPECT_EQ(found.armed_timers, 0);
    EXPECT_EQ(found.raised_eventfds, 0);
}

}  // namespace
