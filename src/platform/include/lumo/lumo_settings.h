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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lumo_settings {
    std::string service_dir;     // resolved directory (may not exist yet)
    size_t max_frame_bytes;      // body bytes of one frame
    size_t max_queued_bytes;     // unsent bytes per connection
    uint32_t max_depth;          // nesting of containers in one message
    uint64_t reply_timeout_ms;   // 0: off
};

// The settings in force. The reference stays valid for the process.
const lumo_settings& lumo_settings_get(void);
// Re-reads the environment. Call only while no connection is in use.
void lumo_settings_reload(void);
