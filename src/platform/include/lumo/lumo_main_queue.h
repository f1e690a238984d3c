// SPDX-License-Identifier: Apache-2.0
// Running the main queue. The main queue is the platform's event loop: all
// socket work and every closure posted to it run on the thread that runs it,
// one at a time. Only one thread may run it at once, and not from inside a
// closure or handler that it is running: a connection hands over the frames
// of one read in one batch and reads on only after the batch, so a nested run
// would wait for replies that cannot come until it returns.
#pragma once

#include <functional>

// Runs the main queue until lumo_main_queue_stop is called. For daemons.
void lumo_main_queue_run(void);

// Runs the main queue until `done` returns true (checked after each closure
// or I/O event, and before the first) or `timeout_seconds` have passed.
// Returns whether `done` became true. For tools and tests.
bool lumo_main_queue_run_until(const std::function<bool()>& done, double timeout_seconds);

// Runs whatever is ready now without waiting; returns the number of
// handlers that ran.
size_t lumo_main_queue_drain(void);

// Makes a running lumo_main_queue_run return after the current closure; a
// stop that comes while it is not running makes the next one return at once.
// lumo_main_queue_run_until and lumo_main_queue_drain are not stopped by it.
// Any thread, async-signal-unsafe.
void lumo_main_queue_stop(void);
