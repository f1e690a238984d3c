// SPDX-License-Identifier: Apache-2.0
// One budget for the memory a serving process holds for its peers.
//
// Each connection is bounded on its own (LUMO_MAX_QUEUED_BYTES unsent,
// LUMO_MAX_FRAME_BYTES for a frame begun); a crowd of connections at their
// bounds is not, and a thousand peers of one user would take gigabytes. A
// budget bounds the sum: a listener's clients count their buffers (unsent
// bytes, a frame begun) into the budget it is given, and a program counts
// what it keeps for them beside (a queue of events per client) through
// shares of the same budget. Past the limit, the client holding the most
// is closed first, with a warning, until the rest fits; a share is refused
// what does not fit, and its holder drops it.
//
// Threads: every call, from any thread.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A memory budget: the bytes that listeners' clients and shares may hold
// between them.
typedef struct lumo_memory_budget* lumo_memory_budget_t;
// A share of a budget, for one holder (a monitor's queue, say).
typedef struct lumo_memory_share* lumo_memory_share_t;

// A budget of `limit_bytes`, or of LUMO_MEMORY_BUDGET_BYTES when it is 0.
// Owned by the caller. Listeners and shares made with it keep what they
// need of it: it may be destroyed before them.
lumo_memory_budget_t lumo_memory_budget_create(uint64_t limit_bytes);
// Null is ignored.
void lumo_memory_budget_destroy(lumo_memory_budget_t budget);

// What a budget holds and has done, as lumo_memory_budget_get_figures
// reads it.
typedef struct lumo_memory_budget_figures {
    // The limit, in bytes.
    uint64_t limit;
    // Held now: every client's buffers and every share.
    uint64_t held;
    // The most held at once since the budget was made.
    uint64_t most_held;
    // Clients closed to bring what is held back within the limit.
    uint64_t closed;
    // Bytes refused to shares (what their holders dropped).
    uint64_t refused;
} lumo_memory_budget_figures;
// Zeros for a null budget.
lumo_memory_budget_figures lumo_memory_budget_get_figures(lumo_memory_budget_t budget);

// A share of `budget` that holds at most `most_bytes` at once. Owned by the
// caller; null for a null budget.
lumo_memory_share_t lumo_memory_share_create(lumo_memory_budget_t budget, uint64_t most_bytes);
// Takes `bytes` for the share when they fit both its most and the budget's
// limit: true. False: nothing was taken; the holder does without (and the
// bytes are counted as refused). False for a null share.
bool lumo_memory_share_take(lumo_memory_share_t share, uint64_t bytes);
// Gives back `bytes` the share took (never more than it holds).
void lumo_memory_share_give_back(lumo_memory_share_t share, uint64_t bytes);
// What the share holds now; 0 for a null share.
uint64_t lumo_memory_share_get_held(lumo_memory_share_t share);
// Gives back what the share holds and frees it. Null is ignored.
void lumo_memory_share_destroy(lumo_memory_share_t share);

#ifdef __cplusplus
}  // extern "C"
#endif
