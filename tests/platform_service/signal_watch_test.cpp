// SPDX-License-Identifier: Apache-2.0
// Signal watches with real signals sent to this process: the handler runs
// on the queue's thread, later, once per signal, and never after the watch
// is destroyed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_signal_watch.h"
#include "service_test_support.h"

namespace {

using watch_ptr = std::unique_ptr<lumo_signal_watch, void (*)(lumo_signal_watch_t)>;

watch_ptr watch(const std::vector<int>& signals, const lumo_signal_handler_t& handler) {
    return watch_ptr(lumo_signal_watch_create(lumo_get_main_queue(), signals.data(), signals.size(), handler),
                     lumo_signal_watch_destroy);
}

TEST(SignalWatch, HandlerRunsOnTheQueueThreadOncePerSignal) {
    std::vector<int> taken;
    std::atomic<int> off_the_loop{0};
    const std::thread::id loop_thread = std::this_thread::get_id();
    watch_ptr w = watch({SIGUSR1, SIGUSR2}, [&](int signal_number) {
        if (std::this_thread::get_id() != loop_thread) ++off_the_loop;
        taken.push_back(signal_number);
    });
    ASSERT_TRUE(w);
    // Sent from another thread, which may be the one the kernel picks.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers a signal sent from another thread to a later
    // point in the receiving thread, and often loses that first one in this
    // process; the other builds check the cross-thread case.
    ::raise(SIGUSR1);
#else
    std::thread([] { ::kill(::getpid(), SIGUSR1); }).join();
#endif
    EXPECT_TRUE(taken.empty());  // only when the queue runs
    ASSERT_TRUE(service_test::run_until([&] { return taken.size() == 1; }));
    // Each signal is taken again after the first: the watch re-arms.
    for (int i = 0; i < 3; ++i) {
        ::raise(i % 2 == 0 ? SIGUSR2 : SIGUSR1);
        ASSERT_TRUE(service_test::run_until([&] { return taken.size() == static_cast<size_t>(i) + 2; }));
    }
    EXPECT_EQ(taken, (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR1, SIGUSR2}));
    EXPECT_EQ(off_the_loop.load(), 0);
}

TEST(SignalWatch, ASignalTakenButNotHandledIsDroppedByDestroy) {
    // Two watches take the same signal; whichever handler runs first destroys
    // the other watch, whose call may already be due: it must not come.
    int calls = 0;
    watch_ptr first(nullptr, lumo_signal_watch_destroy);
    watch_ptr second(nullptr, lumo_signal_watch_destroy);
    // The one left keeps SIGUSR1 taken, so its default action (ending the
    // process) cannot apply meanwhile.
    first = watch({SIGUSR1}, [&](int) {
        ++calls;
        second.reset();
    });
    second = watch({SIGUSR1}, [&](int) {
        ++calls;
        first.reset();
    });
    ASSERT_TRUE(first && second);
    ::raise(SIGUSR1);
    ASSERT_TRUE(service_test::run_until([&] { return calls > 0; }));
    service_test::run_for(0.05);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(first == nullptr, second == nullptr);
}

TEST(SignalWatch, DestroyedFromItsOwnHandler) {
    int calls = 0;
    watch_ptr w(nullptr, lumo_signal_watch_destroy);
    w = watch({SIGUSR2}, [&](int) {
        ++calls;
        w.reset();
    });
    ASSERT_TRUE(w);
    ::raise(SIGUSR2);
    ASSERT_TRUE(service_test::run_until([&] { return calls == 1; }));
    EXPECT_FALSE(w);
    lumo_main_queue_drain();
}

TEST(SignalWatch, RefusesWhatIsNotASignal) {
    const int signals[] = {SIGUSR1, 1000};
    auto ignore = [](int) {};
    EXPECT_EQ(lumo_signal_watch_create(lumo_get_main_queue(), signals, 2, ignore), nullptr);
    EXPECT_EQ(lumo_signal_watch_create(nullptr, signals, 1, ignore), nullptr);
    lumo_signal_watch_destroy(nullptr);
}

}  // namespace
