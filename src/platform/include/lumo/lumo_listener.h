// SPDX-License-Identifier: Apache-2.0
// The serving side of the message service: what an agent uses to accept
// clients under a service name.
#pragma once

#include <cstdint>
#include <functional>

#include "lumo/lumo.h"

struct lumo_listener;
using lumo_listener_t = lumo_listener*;

// Runs on the listener's queue for each accepted client, after its
// credential check passed. The connection is borrowed for the call: retain it
// to keep it, and set its message and disconnect handlers before returning
// (messages are not read until the handler returns). A client that is not
// retained is still served until it disconnects; the listener keeps it alive.
using lumo_client_handler_t = std::function<void(lumo_connection_t client)>;

// Listens under `service_name` in the service directory. Returns null (with
// a log line saying why) when the name is refused, the directory is unsafe,
// or the socket cannot be bound. A stale socket left by a dead process is
// replaced; a live listener is not. Any thread; events run on `queue`.
lumo_listener_t lumo_listener_create(const char* service_name, lumo_queue_t queue,
                                     const lumo_client_handler_t& on_client);

// Serves a listening socket handed over by socket activation (LISTEN_FDS and
// LISTEN_PID naming this process, first fd 3). Null when there is none.
lumo_listener_t lumo_listener_create_activated(lumo_queue_t queue, const lumo_client_handler_t& on_client);

// Raises this process's soft limit on open descriptors to its hard limit,
// as system services do when they start: every client holds a descriptor,
// and the usual soft limit of 1,024 is a default kept for programs that use
// select(). Returns the soft limit in force afterwards (0 when it cannot be
// read). Call at start, from any thread.
size_t lumo_raise_descriptor_limit(void);

// Number of clients connected now.
size_t lumo_listener_get_client_count(lumo_listener_t listener);

// Stops accepting, closes every client (their pending work is dropped after
// replies already queued are flushed), removes the socket file it created,
// and frees the listener. Null is ignored. Call on the listener's queue.
void lumo_listener_destroy(lumo_listener_t listener);
