// SPDX-License-Identifier: Apache-2.0
// Plain Unix-domain socket steps under the message service: connecting to a
// path and making a listening socket, with the errors told apart.
#pragma once

#include <string>

#include "service/owned_fd.h"

namespace lumo::service {

// How a connect came out. Nobody serves the path in three ways, told apart
// for the caller's report: nothing there, a socket nobody accepts on (a
// stale one, left by a service that ended without removing it), or a file
// of another kind in the way.
enum class connect_result { connected, no_socket, stale_socket, not_a_socket, failed };

// Connects a new stream socket to `path`. A full listen backlog is waited
// for briefly (a bounded send timeout), never retried. The socket is
// close-on-exec and left non-blocking. `why` says what went wrong when it
// `failed`.
connect_result connect_to_path(const std::string& path, owned_fd& fd, std::string& why);

// Binds and listens at `path`. When something is already there: a socket
// that no process answers on is a stale leftover and is replaced; a live
// listener or a file of another kind is left alone and the call fails.
// The socket file is made 0600 whatever the umask. Close-on-exec,
// non-blocking.
bool listen_at_path(const std::string& path, owned_fd& fd, std::string& why);

// Whether `fd` is a listening AF_UNIX stream socket (for sockets handed over
// by socket activation).
bool is_listening_unix_stream(int fd, std::string& why);

}  // namespace lumo::service
