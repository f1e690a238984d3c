// SPDX-License-Identifier: Apache-2.0
// Which wake-up of its queue the calling handler runs in: for a handler that
// runs many times per wake-up (a server answering a batch of requests) and
// would share one piece of work across the batch, such as a clock reading.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A number that stays the same for every handler and closure that one look
// of the calling thread's queue for work brings (one wake-up: the frames of
// a read, the closures posted by then) and changes with the next look; 0
// when the calling thread runs no queue. Any thread; costs no system call.
uint64_t lumo_queue_get_turn(void);

#ifdef __cplusplus
}  // extern "C"
#endif
