// SPDX-License-Identifier: Apache-2.0
#include "activated_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace velk::agent {

std::string activated_socket_path() {
    // systemd's first passed descriptor (SD_LISTEN_FDS_START).
    constexpr int kFirstActivatedDescriptor = 3;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // An unnamed socket reports its family and nothing more, so length then equals the offset of
    // sun_path (2 on Linux) and there is no path byte to look at. The same test keeps the
    // subtraction below from wrapping around.
    if (::getsockname(kFirstActivatedDescriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
        return {};
    }
    const size_t path_bytes = length - offsetof(sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0') return {};  // abstract: no path to name
    return std::string(address.sun_path, ::strnlen(address.sun_path, path_bytes));
}

}  // namespace velk::agent
