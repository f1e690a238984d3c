// SPDX-License-Identifier: Apache-2.0
// The serving side of the message service: what an agent uses to accept
// clients under a service name. Making a listener takes C++ closures; what
// is asked of one made (its clients, its counts) and its end are C as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo.h"
#include "lumo/lumo_memory_budget.h"

// A listener: serves a service name in the service directory (or a socket
// handed over by socket activation), one connection per client.
typedef struct lumo_listener* lumo_listener_t;

#ifdef __cplusplus

// Runs on the client's loop for each accepted client, after its credential
// check passed: the listener's queue when the listener has one loop, else
// the worker loop the client was given (see lumo_listener_options). With
// several loops, handlers of different clients run at the same time on
// different threads. The connection is borrowed for the call: retain it to
// keep it, and set its message and disconnect handlers before returning
// (messages are not read until the handler returns). A client that is not
// retained is still served until it disconnects; the listener keeps it
// alive. Not called for a client accepted while the listener is being
// destroyed.
using lumo_client_handler_t = std::function<void(lumo_connection_t client)>;

// How a listener serves its clients (lumo_listener_create's options).
struct lumo_listener_options {
    // Loops that serve the clients. 1: every client on the listener's queue,
    // as are the client handler and each client's handlers. N > 1: each
    // accepted client is given to one of N worker loops (the one serving
    // the fewest clients), each a queue run by a thread of its own; all of
    // that client's handlers run there, its replies leave in the order it
    // sends them, and the listener's own work (accepting, its timers) stays
    // on the listener's queue. 0: LUMO_LISTENER_THREADS decides.
    uint32_t loops = 1;
    // With worker loops, how long lumo_listener_destroy waits for the
    // clients' queued replies to be written (a peer that stops reading
    // cannot hold it longer).
    double flush_seconds = 2.0;
    // The budget the clients' buffers (unsent bytes, frames begun) count
    // into; past its limit the client holding the most is closed, with a
    // warning. The listener keeps what it needs of it. Null: a budget of
    // the listener's own, of LUMO_MEMORY_BUDGET_BYTES.
    lumo_memory_budget_t memory_budget = nullptr;
};

// Listens under `service_name` in the service directory. Returns null (with
// a log line saying why) when the name is refused, the directory is unsafe,
// or the socket cannot be bound. A stale socket left by a dead process is
// replaced; a live listener is not. Any thread; the listener's events run on
// `queue`, its clients' as `options` says.
lumo_listener_t lumo_listener_create(const char* service_name, lumo_queue_t queue,
                                     const lumo_client_handler_t& on_client,
                                     const lumo_listener_options& options = {});

// Serves a listening socket handed over by socket activation (LISTEN_FDS and
// LISTEN_PID naming this process, first fd 3). Null when there is none.
lumo_listener_t lumo_listener_create_activated(lumo_queue_t queue, const lumo_client_handler_t& on_client,
                                               const lumo_listener_options& options = {});

extern "C" {
#endif

// Raises this process's soft limit on open descriptors to its hard limit,
// as system services do when they start: every client holds a descriptor,
// and the usual soft limit of 1,024 is a default kept for programs that use
// select(). Returns the soft limit in force afterwards (0 when it cannot be
// read). Call at start, from any thread.
size_t lumo_raise_descriptor_limit(void);

// Number of clients connected now.
size_t lumo_listener_get_client_count(lumo_listener_t listener);

// Clients turned away or closed by the platform rather than by the program,
// since the listener was made. Counts only grow; any thread.
typedef struct lumo_listener_counts {
    // Accepted only to be closed at once: the listener already served its
    // most clients (LUMO_MAX_CLIENTS), or the process was out of descriptors.
    uint64_t refused_newest;
    // Refused at the door: neither this user nor root.
    uint64_t refused_user;
    // Closed for sending nothing within LUMO_FIRST_FRAME_TIMEOUT_MS.
    uint64_t closed_silent;
    // Connections of this process (the listener's clients among them) ended
    // because their peer stopped reading: more unsent data than
    // LUMO_MAX_QUEUED_BYTES.
    uint64_t closed_slow_reader;
} lumo_listener_counts;
// Zeros for a null listener.
lumo_listener_counts lumo_listener_get_counts(lumo_listener_t listener);

// Stops accepting, closes every client (their pending work is dropped after
// replies already queued are flushed), removes the socket file it created,
// and frees the listener. Null is ignored. Call on the thread that runs the
// listener's queue, never from a client's handler on a worker loop (the
// debug, sanitizer and ThreadSanitizer builds stop the process when called
// from another thread). With worker loops it
// returns once the clients are flushed and closed, or after
// options.flush_seconds.
void lumo_listener_destroy(lumo_listener_t listener);

#ifdef __cplusplus
}  // extern "C"
#endif
