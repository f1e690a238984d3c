// SPDX-License-Identifier: Apache-2.0
#include "lumo/lumo_queue_turn.h"

#include "queue/event_loop.h"

// The count belongs to the calling thread, so compare values only within one thread.
uint64_t lumo_queue_get_turn(void) { return lumo::queue::event_loop::turn_of_this_thread(); }
