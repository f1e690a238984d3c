// SPDX-License-Identifier: Apache-2.0
// Signals as ordinary closures on a queue: a daemon's SIGHUP, SIGTERM and
// SIGINT handled on its event loop, with none of the limits of a signal
// handler.
// Making a watch takes a C++ closure; ending one is C as well.
#pragma once

#include <stddef.h>

#include "lumo/lumo.h"

// A watch of signals, whose handler runs on a queue (lumo_signal_watch_create).
typedef struct lumo_signal_watch* lumo_signal_watch_t;

#ifdef __cplusplus

// Receives the number of a signal taken.
using lumo_signal_handler_t = std::function<void(int signal_number)>;

// Takes the `count` signals in `signals` for this process from now on, in
// place of their default action: `handler` (copied) runs on `queue`, on the
// thread that runs it, once for each signal taken; never before this call
// returns, and never after lumo_signal_watch_destroy. A signal that comes
// again before its handler ran may be counted once, as the kernel merges
// pending signals. Signals taken while the queue is not running wait for it.
// Null for a null queue or a number that is not a signal (nothing is taken
// then). Any thread.
lumo_signal_watch_t lumo_signal_watch_create(lumo_queue_t queue, const int* signals, size_t count,
                                             const lumo_signal_handler_t& handler);

extern "C" {
#endif

// Stops taking the signals (their default action applies again once no
// watch takes them) and frees the watch; a signal taken but not yet handled
// is dropped. Null is ignored. Call on the thread that runs the watch's
// queue (or before any thread has run it); the debug, sanitizer and
// ThreadSanitizer builds stop the process when called from another.
void lumo_signal_watch_destroy(lumo_signal_watch_t watch);

#ifdef __cplusplus
}  // extern "C"
#endif
