// SPDX-License-Identifier: Apache-2.0
// LUMO_ASSERT_ON_QUEUE_THREAD(queue): at the entry of an operation that
// touches state owned by a queue's loop without a lock. Debug and sanitizer
// builds check that the caller is the thread that runs `queue` and abort
// with the operation's name otherwise; release builds check nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "queue/queue_internal.h"

namespace lumo::queue {

[[noreturn]] inline void off_queue_thread(const char* function, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s: called on a thread that does not run its queue\n", file, line, function);
    std::abort();
}

inline void check_on_queue_thread(lumo_queue_t queue, const char* function, const char* file, int line) {
    if (!on_runner_thread(queue)) off_queue_thread(function, file, line);
}

}  // namespace lumo::queue

#ifndef NDEBUG
#define LUMO_ASSERT_ON_QUEUE_THREAD(q) ::lumo::queue::check_on_queue_thread((q), __func__, __FILE__, __LINE__)
#else
#define LUMO_ASSERT_ON_QUEUE_THREAD(q) ((void)0)
#endif
