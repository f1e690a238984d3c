// SPDX-License-Identifier: Apache-2.0
// Settings of the message service, read from the environment when first
// needed (and again after lumo_settings_reload, for tests). A value that is
// not a plain decimal number within its range is ignored with a log line and
// the default applies.
//
//   LUMO_SERVICE_DIR        directory that holds the service sockets; else
//                           $XDG_RUNTIME_DIR, else <tmpdir>/lumo-<uid>.
//   LUMO_MAX_FRAME_BYTES    largest frame body accepted or sent (default
//                           4 MiB): bounds what one hostile message can make
//                           us allocate.
//   LUMO_MAX_QUEUED_BYTES   unsent bytes allowed per connection (default
//                           16 MiB): a peer that stops reading cannot make us
//                           grow without end; past it the connection is
//                           lost.
//   LUMO_MAX_DEPTH          nesting of containers in one message (default
//                           64): bounds the decoder's recursion.
//   LUMO_REPLY_TIMEOUT_MS   bound on waiting for a reply; 0 (default) waits
//                           for ever.
//   LUMO_FIRST_FRAME_TIMEOUT_MS
//                           time a new client has for its handshake, its
//                           first frame (default 5000; 0 waits for ever): a
//                           peer that connects and says nothing holds a
//                           descriptor, and a crowd of them would hold them
//                           all. A real client writes its handshake at once.
//   LUMO_PARTIAL_FRAME_TIMEOUT_MS
//                           time a frame has to arrive whole once its first
//                           byte has come (default 0: waits for ever). A
//                           peer writes the rest of a frame only when its
//                           queue runs, and a caller busy between two turns
//                           of it is no hostile peer; a stalled one is
//                           closed when its place (LUMO_MAX_CLIENTS) or its
//                           memory is needed instead. A deadline set here
//                           closes either.
//   LUMO_MAX_CLIENTS        clients one listener serves at once (default
//                           4096; fewer when the open-file limit, less 64
//                           descriptors kept for other uses, is lower); the
//                           next one takes the place of the oldest
//                           client that has not yet sent its handshake or
//                           is stalled in the middle of a frame, and is
//                           refused ("too many clients (N)") only when every
//                           place is held by a complete client. Each
//                           client holds a descriptor and its buffers: the
//                           cap keeps a flood from taking every descriptor
//                           of the process. A desktop session's processes
//                           need far fewer, a load test of 1,000
//                           connections fits.
//   LUMO_MEMORY_BUDGET_BYTES
//                           what a serving process holds for all its peers
//                           together (default 64 MiB): its clients'
//                           unsent bytes and frames begun, and what the
//                           program keeps for them beside through shares
//                           (lumo/lumo_memory_budget.h). Each peer is
//                           bounded alone; a crowd at those bounds would
//                           take gigabytes. Past it, the client holding the
//                           most is closed first, with a warning; shares
//                           are refused what does not fit.
//   LUMO_LISTENER_THREADS   loops that serve a listener's clients when it is
//                           made with lumo_listener_options.loops = 0
//                           (default: the processors, at most 4; 1 serves
//                           them all on the listener's queue). One loop
//                           saturates one processor with many busy clients;
//                           past a few, loops mostly wait on each other.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <string>

// What is in force, for C++ callers (the directory is a std::string).
struct lumo_settings {
    std::string service_dir;     // resolved directory (may not exist yet)
    size_t max_frame_bytes;      // body bytes of one frame
    size_t max_queued_bytes;     // unsent bytes per connection
    uint32_t max_depth;          // nesting of containers in one message
    uint64_t reply_timeout_ms;   // 0: off
    uint64_t first_frame_timeout_ms;  // 0: off
    uint64_t partial_frame_timeout_ms;  // 0: off
    size_t max_clients;          // per listener
    uint32_t listener_threads;   // loops for listeners that ask for the setting
    uint64_t memory_budget_bytes;  // held for all peers together (lumo_memory_budget.h)
};

// The settings in force. The reference stays valid for the process.
const lumo_settings& lumo_settings_get(void);

extern "C" {
#endif
// Re-reads the environment. Call only while no connection is in use.
void lumo_settings_reload(void);

// The socket path a client connects to for `service_name`: <service
// directory>/<name> under the settings in force, so that a tool can say where
// it looked when nobody answered. Looks at nothing on disk and creates
// nothing, so it names the path also when the directory is missing. A newly
// allocated, NUL-terminated text that the caller frees with free(); null when
// the name is not a service name (letters, digits, '.', '_', '-' in non-empty
// labels) or the path would not fit a socket address, or memory runs out.
// Any thread.
char* lumo_copy_service_socket_path(const char* service_name);

#ifdef __cplusplus
}  // extern "C"
#endif
