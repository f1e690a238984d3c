// SPDX-License-Identifier: Apache-2.0
// Operations that touch a loop's state without a lock check, in debug and
// sanitizer builds, that they run on the thread that runs the loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "queue/on_queue_thread.h"
#include "service/connection_object.h"

namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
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

}  // namespace
