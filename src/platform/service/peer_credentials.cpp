// SPDX-License-Identifier: Apache-2.0
#include "service/peer_credentials.h"

#include <sys/socket.h>

namespace lumo::service {

bool read_peer_credentials(int fd, peer_credentials& out) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    out.uid = static_cast<uint32_t>(cred.uid);
    out.pid = static_cast<int32_t>(cred.pid);
    return true;
}

}  // namespace lumo::service
