// SPDX-License-Identifier: Apache-2.0
// The platform's checks that stop the process. They sit below every area
// (core, log and service all include this header, "contract/assert.h") so
// that each part states the invariants it relies on the same way.
//
// LUMO_ASSERT_INVARIANT(condition): a state this code must never reach (a
// count that would go below zero, a serial of 0 in the pending table, a
// value that changed while it was encoded). Always on: going on from a
// broken invariant would corrupt what others rely on. The condition is
// evaluated once, in every build.
//
// Only the platform's own faults stop the process; a caller's mistakes (a
// null handle, a bad argument) are answered with the error value the call
// documents, and a peer's bad input with an error, never by these. The
// thread check beside them, LUMO_ASSERT_ON_QUEUE_THREAD, needs the queue's
// internals and lives with them (queue/on_queue_thread.h), stopping through
// stop() below.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace lumo::contract {

// Writes "FILE:LINE: FUNCTION: WHAT DETAIL" to standard error and aborts.
// Cold and out of the caller's line: a check on a hot path costs its
// comparison and a branch that is never taken.
[[noreturn, gnu::cold, gnu::noinline]] inline void stop(const char* file, int line, const char* function,
                                                        const char* what, const char* detail) {
    std::fprintf(stderr, "%s:%d: %s: %s%s\n", file, line, function, what, detail);
    std::abort();
}

}  // namespace lumo::contract

#define LUMO_ASSERT_INVARIANT(condition) \
    ((condition) ? (void)0 : ::lumo::contract::stop(__FILE__, __LINE__, __func__, "invariant broken: ", #condition))
