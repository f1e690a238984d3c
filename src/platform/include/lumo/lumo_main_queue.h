// SPDX-License-Identifier: Apache-2.0
// Running the main queue. The main queue is the platform's event loop: all
// socket work and every closure posted to it run on the thread that runs it,
// one at a time. Only one thread may run it at once, and not from inside a
// closure or handler that it is running: a connection hands over the frames
// of one read in one batch and reads on only after the batch, so a nested run
// would wait for replies that cannot come until it returns.
//
// Two ways to run it: let it run a thread (lumo_main_queue_run and
// lumo_main_queue_run_until), or, in a program that already has a loop of
// its own (GLib, Qt, its own epoll), watch lumo_main_queue_get_fd in that
// loop and call lumo_main_queue_dispatch whenever it is readable.
#pragma once

#include <stddef.h>
#ifdef __cplusplus
#include <functional>
#else
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Runs the main queue until lumo_main_queue_stop is called. For daemons.
void lumo_main_queue_run(void);

// Runs the main queue until `done` returns true (checked after each closure
// or I/O event, and before the first) or `timeout_seconds` have passed.
// Returns whether `done` became true. For tools and tests. The C form asks
// `done(context)`, on the calling thread during the call; a null `done` is
// never true, so the run lasts the timeout.
bool lumo_main_queue_run_until_f(void* context, bool (*done)(void* context), double timeout_seconds);
#ifdef __cplusplus
// The C++ form: `done` as a closure, asked under the same rules.
extern "C++" bool lumo_main_queue_run_until(const std::function<bool()>& done, double timeout_seconds);
#endif

// Runs whatever is ready now without waiting; returns the number of
// handlers that ran.
size_t lumo_main_queue_drain(void);

// Makes a running lumo_main_queue_run return after the current closure; a
// stop that comes while it is not running makes the next one return at once.
// lumo_main_queue_run_until, lumo_main_queue_drain and
// lumo_main_queue_dispatch are not stopped by it. Any thread,
// async-signal-unsafe.
void lumo_main_queue_stop(void);

// A descriptor for the application's own loop: it is readable (level, poll
// for POLLIN / G_IO_IN / EPOLLIN) whenever the main queue has work — a socket
// ready, a timer due (LUMO_REPLY_TIMEOUT_MS among them), a closure posted
// from any thread — and stays readable until lumo_main_queue_dispatch has
// run that work. It is not readable while the queue is idle: the queue is
// an epoll set of the platform's own, and nothing in it wakes by itself but
// the timers still to come (a reply timeout, when LUMO_REPLY_TIMEOUT_MS is
// set, fires once after the last request, then the queue is idle). The same
// descriptor on every call, for the life of the process; the platform owns
// it: never read, write or close it. Work posted before the first call
// counts: the descriptor starts readable then. Any thread; never -1 (it
// needs nothing from /proc).
int lumo_main_queue_get_fd(void);

// Runs the work of the main queue that is ready now, without waiting, and
// returns the number of handlers that ran (0 when nothing was ready: a
// wake-up with nothing to do is harmless). Closures posted by those
// handlers run in the same call, up to a bound of 256 handlers per call, so
// that a queue that keeps refilling itself cannot hold the application's
// loop: the descriptor then stays readable and the next turn carries on.
// Afterwards the descriptor is readable if and only if work remains.
//
// Thread rule: call it only on the thread that owns the main queue (the
// thread whose loop watches the descriptor; the library's callbacks run
// there, and the center is used there), never at the same time as
// lumo_main_queue_run or lumo_main_queue_run_until on another thread, and
// never from inside a closure or handler that the queue is running (that
// call runs nothing and returns 0; see the nesting rule above).
size_t lumo_main_queue_dispatch(void);

#ifdef __cplusplus
}  // extern "C"
#endif
