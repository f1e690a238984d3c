// SPDX-License-Identifier: Apache-2.0
// The socket that socket activation handed over, as the log names it.
#pragma once

#include <string>

namespace velk::agent {

// The path that the handed-over listening socket (descriptor 3, the first
// of LISTEN_FDS) is bound to; empty when it has none (an unnamed or
// abstract socket) or descriptor 3 is no Unix-domain socket. Only reads the
// descriptor's address: the platform's listener owns it.
std::string activated_socket_path();

}  // namespace velk::agent
