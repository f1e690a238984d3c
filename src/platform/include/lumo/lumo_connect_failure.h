// SPDX-License-Identifier: Apache-2.0
// Why a connection to a service could not be made.
//
// OrvLumoCreateConnectionForServiceWithQueue (orv/OrvFoundation.h) answers
// null for every failure alike. A caller that must tell the user why (no
// socket, nobody accepting, an unsafe directory, a service of another user)
// asks here right after, on the same thread.
#pragma once

#include <cstdint>

// The causes, most common first. Values are stable.
enum class lumo_connect_failure : int32_t {
    // The last attempt on this thread made a connection, or none was made.
    none = 0,
    // Nothing at the socket path (or no service directory at all).
    no_socket = 1,
    // A socket is at the path but no process accepts on it (a stale socket
    // of a service that ended without removing it).
    refused = 2,
    // The service directory failed its checks: not a directory, another
    // owner, open to group or others.
    unsafe_directory = 3,
    // The socket is served by a user who is neither this one nor root.
    other_user = 4,
    // The service name is not a plain dotted name, or its path is too long.
    name_not_allowed = 5,
    // Anything else (out of descriptors, the peer's credentials unknown...).
    failed = 6,
    // Something other than a socket is at the socket path (a regular file,
    // a directory): no service can listen there until it is moved away.
    not_a_socket = 7,
};

// Why the last OrvLumoCreateConnectionForServiceWithQueue made on the calling
// thread returned null; `none` after one that returned a connection. When
// `description` is not null it receives a text that names the cause, with
// the path and what is wrong ("no socket at /run/user/1000/NAME", "nothing
// listening at PATH, a stale socket", "PATH is not a socket", "PATH is
// served by uid 65534 (pid 812), neither this user nor root", ...), or null
// with `none`. The text is borrowed from the thread's own storage: valid on
// this thread until its next connection attempt. Never fails; any thread.
lumo_connect_failure lumo_connect_get_last_failure(const char** description);
