// SPDX-License-Identifier: Apache-2.0
// The platform's two checks that stop the process, each for a fault of the
// platform's own or of a call made from the wrong thread; a caller's other
// mistakes (a null handle, a bad argument) are answered with the error value
// the call documents, never by these.
//
// LUMO_ASSERT_ON_QUEUE_THREAD(queue): at the entry of an operation that
// touches state owned by a queue's loop without a lock. Where the thread
// checks are on (LUMO_THREAD_CHECKS: the debug, sanitizer and
// ThreadSanitizer builds), it aborts with the operation's name unless the
// caller is the thread that runs `queue` (or nothing has run it yet);
// elsewhere it checks nothing, since it would cost a load on every
// loop-only call.
//
// LUMO_ASSERT_INVARIANT(condition): a state this code must never reach (a
// count that would go below zero, a client it does not know). Always on:
// going on from a broken invariant would corrupt what others rely on.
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

[[noreturn]] inline void invariant_broken(const char* condition, const char* function, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s: invariant broken: %s\n", file, line, function, condition);
    std::abort();
}

}  // namespace lumo::queue

#if defined(LUMO_THREAD_CHECKS) && LUMO_THREAD_CHECKS
#define LUMO_ASSERT_ON_QUEUE_THREAD(q) ::lumo::queue::check_on_queue_thread((q), __func__, __FILE__, __LINE__)
#else
#define LUMO_ASSERT_ON_QUEUE_THREAD(q) ((void)0)
#endif

#define LUMO_ASSERT_INVARIANT(condition) \
    ((condition) ? (void)0 : ::lumo::queue::invariant_broken(#condition, __func__, __FILE__, __LINE__))
