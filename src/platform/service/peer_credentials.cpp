// SPDX-License-Identifier: Apache-2.0
#include "service/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace lumo::service {

// Asks the kernel who is at the other end of a socket and admits that peer by comparing its uid
// with this process's effective uid. A failed lookup is told apart from a refusal, because only a
// successful one fills the credentials.
bool read_peer_credentials(int fd, peer_credentials& out) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // A short answer counts as a failure: `cred` starts zeroed, and a uid left at 0 would pass for
    // root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    out.uid = static_cast<uint32_t>(cred.uid);
    out.pid = static_cast<int32_t>(cred.pid);
    return true;
}

peer_admission admit_peer(int fd, peer_credentials& peer) {
    if (!read_peer_credentials(fd, peer)) return peer_admission::unknown;
    return peer_allowed(peer.uid, static_cast<uint32_t>(::geteuid())) ? peer_admission::admitted
                                                                       : peer_admission::refused;
}

}  // namespace lumo::service
