// SPDX-License-Identifier: Apache-2.0
// Who is at the other end of a Unix-domain socket, and whether we talk to
// them.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace lumo::service {

struct peer_credentials {
    uint32_t uid = 0;
    int32_t pid = 0;
};

// Only our own user and root may serve us or be served by us: anyone else
// could impersonate the agent or read what we send.
constexpr bool peer_allowed(uint32_t peer_uid, uint32_t my_uid) { return peer_uid == my_uid || peer_uid == 0; }

// The kernel's record (SO_PEERCRED) of the peer of a connected socket.
bool read_peer_credentials(int fd, peer_credentials& out);

enum class peer_admission {
    admitted,
    unknown,  // the kernel would not say who the peer is
    refused,  // neither this user nor root; `peer` says who it is
};

// The one check both sides make of a new connection: reads the peer's
// credentials into `peer` and tells whether it may be talked to. The caller
// logs the refusal in its own words and closes the socket.
peer_admission admit_peer(int fd, peer_credentials& peer);

}  // namespace lumo::service
