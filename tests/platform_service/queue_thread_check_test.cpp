// SPDX-License-Identifier: Apache-2.0
// Operations that touch a loop's state without a lock check, in debug,
// sanitizer and ThreadSanitizer builds, that they run on the thread that
// runs the loop; a broken invariant stops the process in every build.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "lumo/lumo_signal_watch.h"
#include "queue/on_queue_thread.h"
#include "service/connection_object.h"
#include "service_test_support.h"

namespace {

#if defined(LUMO_THREAD_CHECKS) && LUMO_THREAD_CHECKS
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

void on_another_thread(void (*work)()) { std::thread(work).join(); }

TEST(QueueThreadCheck, TheThreadThatRunsTheQueuePassesAnotherAborts) {
    if (!kChecked) GTEST_SKIP() << "release builds do not check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lumo_main_queue_drain();  // this thread now runs the main queue
    LUMO_ASSERT_ON_QUEUE_THREAD(lumo_get_main_queue());
    EXPECT_DEATH(on_another_thread([] {
                     lumo_main_queue_drain();
                     LUMO_ASSERT_ON_QUEUE_THREAD(lumo_get_main_queue());
                     std::thread([] { LUMO_ASSERT_ON_QUEUE_THREAD(lumo_get_main_queue()); }).join();
                 }),
                 "does not run its queue");
}

// A connection's loop-only operation reached from the wrong thread.
TEST(QueueThreadCheck, ALoopOnlyConnectionOperationOffItsThreadAborts) {
    if (!kChecked) GTEST_SKIP() << "release builds do not check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            lumo_main_queue_drain();
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
            lumo::service::peer_credentials peer{};
            lumo_connection_t c =
                lumo::service::make_connection(lumo_get_main_queue(), fds[0], peer, "checked",
                                               lumo::service::connection_limits::from_settings(lumo_settings_get()));
            std::thread([c] { lumo::service::core_of(c)->close_after_flush(); }).join();
        },
        "close_after_flush: called on a thread that does not run its queue");
}

// The public calls that end loop-owned state, each made on this thread's
// main queue and ended from another thread.
struct off_thread_case {
    const char* name;
    // Run in the dying child: makes the object on the main queue, which
    // this thread runs, and ends it from another thread.
    void (*misuse)(const std::string& service_name);
    const char* says;
};

void PrintTo(const off_thread_case& c, std::ostream* out) { *out << c.name; }

void destroy_listener_elsewhere(const std::string& service_name) {
    lumo_listener_t listener = lumo_listener_create(service_name.c_str(), lumo_get_main_queue(), nullptr);
    if (listener == nullptr) return;
    std::thread([listener] { lumo_listener_destroy(listener); }).join();
}

void destroy_signal_watch_elsewhere(const std::string&) {
    const int signals[] = {SIGUSR2};
    lumo_signal_watch_t watch = lumo_signal_watch_create(lumo_get_main_queue(), signals, 1, [](int) {});
    if (watch == nullptr) return;
    std::thread([watch] { lumo_signal_watch_destroy(watch); }).join();
}

const off_thread_case kOffThreadCases[] = {
    {"listener_destroy", destroy_listener_elsewhere,
     "lumo_listener_destroy: called on a thread that does not run its queue"},
    {"signal_watch_destroy", destroy_signal_watch_elsewhere,
     "lumo_signal_watch_destroy: called on a thread that does not run its queue"},
};

class EndedOffItsThread : public service_test::service_fixture,
                          public ::testing::WithParamInterface<off_thread_case> {};

TEST_P(EndedOffItsThread, Aborts) {
    if (!kChecked) GTEST_SKIP() << "release builds do not check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = unique_name("checked");
    EXPECT_DEATH(
        {
            lumo_main_queue_drain();  // this thread now runs the main queue
            GetParam().misuse(name);
        },
        GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(Entries, EndedOffItsThread, ::testing::ValuesIn(kOffThreadCases),
                         [](const ::testing::TestParamInfo<off_thread_case>& info) { return info.param.name; });

// An invariant check stops the process in every build, naming the
// condition; one that holds goes by.
TEST(InvariantCheck, ABrokenOneAbortsNamingItsCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int clients = 0;
    LUMO_ASSERT_INVARIANT(clients == 0);
    EXPECT_DEATH(LUMO_ASSERT_INVARIANT(clients > 0), "invariant broken: clients > 0");
}

}  // namespace
