// SPDX-License-Identifier: Apache-2.0
// The check that stops a call made from the wrong thread; the platform's
// other checks, and the rule for what may stop the process, are in
// contract/assert.h, which this header brings in.
//
// LUMO_ASSERT_ON_QUEUE_THREAD(queue): at the entry of an operation that
// touches state owned by a queue's loop without a lock. Where the thread
// checks are on (LUMO_THREAD_CHECKS: the debug, sanitizer and
// ThreadSanitizer builds), it aborts with the operation's name unless the
// caller is the thread that runs `queue` (or nothing has run it yet);
// elsewhere it checks nothing, since it would cost a load on every
// loop-only call.
#pragma once

#include "contract/assert.h"
#include "queue/queue_internal.h"

namespace lumo::queue {

inline void check_on_queue_thread(lumo_queue_t queue, const char* function, const char* file, int line) {
    if (!on_runner_thread(queue)) {
        ::lumo::contract::stop(file, line, function, "called on a thread that does not run its queue", "");
    }
}

}  // namespace lumo::queue

#if defined(LUMO_THREAD_CHECKS) && LUMO_THREAD_CHECKS
#define LUMO_ASSERT_ON_QUEUE_THREAD(q) ::lumo::queue::check_on_queue_thread((q), __func__, __FILE__, __LINE__)
#else
#define LUMO_ASSERT_ON_QUEUE_THREAD(q) ((void)0)
#endif
