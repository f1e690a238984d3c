// SPDX-License-Identifier: Apache-2.0
// Why a connection to a service could not be made.
//
// OrvLumoCreateConnectionForServiceWithQueue (orv/OrvFoundation.h) answers
// null for every failure alike. A caller that must tell the user why (no
// socket, nobody accepting, an unsafe directory, a service of another user)
// asks here right after, on the same thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The causes, most common first. Values are stable. C names them with these
// constants; C++ with the enumeration below, which has the same values.
enum {
    // The last attempt on this thread made a connection, or none was made.
    LUMO_CONNECT_FAILURE_NONE = 0,
    // Nothing at the socket path (or no service directory at all).
    LUMO_CONNECT_FAILURE_NO_SOCKET = 1,
    // A socket is at the path but no process accepts on it (a stale socket
    // of a service that ended without removing it).
    LUMO_CONNECT_FAILURE_REFUSED = 2,
    // The service directory failed its checks: not a directory, another
    // owner, open to group or others.
    LUMO_CONNECT_FAILURE_UNSAFE_DIRECTORY = 3,
    // The socket is served by a user who is neither this one nor root.
    LUMO_CONNECT_FAILURE_OTHER_USER = 4,
    // The service name is not a plain dotted name, or its path is too long.
    LUMO_CONNECT_FAILURE_NAME_NOT_ALLOWED = 5,
    // Anything else (out of descriptors, the peer's credentials unknown...).
    LUMO_CONNECT_FAILURE_FAILED = 6,
    // Something other than a socket is at the socket path (a regular file,
    // a directory): no service can listen there until it is moved away.
    LUMO_CONNECT_FAILURE_NOT_A_SOCKET = 7,
};

#ifdef __cplusplus
}  // extern "C"

// Why the last connection attempt on this thread failed, for C++ callers:
// the LUMO_CONNECT_FAILURE_ values as an enumeration.
enum class lumo_connect_failure : int32_t {
    none = LUMO_CONNECT_FAILURE_NONE,
    no_socket = LUMO_CONNECT_FAILURE_NO_SOCKET,
    refused = LUMO_CONNECT_FAILURE_REFUSED,
    unsafe_directory = LUMO_CONNECT_FAILURE_UNSAFE_DIRECTORY,
    other_user = LUMO_CONNECT_FAILURE_OTHER_USER,
    name_not_allowed = LUMO_CONNECT_FAILURE_NAME_NOT_ALLOWED,
    failed = LUMO_CONNECT_FAILURE_FAILED,
    not_a_socket = LUMO_CONNECT_FAILURE_NOT_A_SOCKET,
};

extern "C" {
#else
// One of the LUMO_CONNECT_FAILURE_ values, as wide as the C++ enumeration.
typedef int32_t lumo_connect_failure;
#endif

// Why the last OrvLumoCreateConnectionForServiceWithQueue made on the calling
// thread returned null; `none` after one that returned a connection. When
// `description` is not null it receives a text that names the cause, with
// the path and what is wrong ("no socket at /run/user/1000/NAME", "nothing
// listening at PATH, a stale socket", "PATH is not a socket", "PATH is
// served by uid 65534 (pid 812), neither this user nor root", ...), or null
// with `none`. The text is borrowed from the thread's own storage: valid on
// this thread until its next connection attempt. Never fails; any thread.
lumo_connect_failure lumo_connect_get_last_failure(const char** description);

#ifdef __cplusplus
}  // extern "C"
#endif
