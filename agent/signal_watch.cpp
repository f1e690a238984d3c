// SPDX-License-Identifier: Apache-2.0
#include "signal_watch.h"

#include <pthread.h>
#include <signal.h>

namespace velk::agent {

namespace {
// One set for both the mask and sigwait, which needs its signals blocked beforehand.
sigset_t agent_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void block_agent_signals() {
    const sigset_t set = agent_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// thread_ is declared last in the class, so the handler and the flag exist before run() uses them.
signal_watch::signal_watch(lumo_queue_t queue, std::function<void(int)> on_signal)
    : queue_(queue), on_signal_(std::move(on_signal)), thread_([this] { run(); }) {}

signal_watch::~signal_watch() {
    // Set before the wake-up; otherwise the thread could post that SIGHUP as a real one and wait
    // again, and the join would hang.
    stopping_.store(true);
    // Wakes the thread from sigwait; it sees the flag and leaves.
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
}

void signal_watch::run() {
    const sigset_t set = agent_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        if (stopping_.load()) return;
        // The closure holds a copy of the handler, since it may run after this object is gone.
        lumo_queue_async(queue_, [handler = on_signal_, signal_number] { handler(signal_number); });
    }
}

}  // namespace velk::agent
