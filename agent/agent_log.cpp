// SPDX-License-Identifier: Apache-2.0
#include "agent_log.h"

#include <unistd.h>

#include <cerrno>

namespace velk::agent {

void agent_log(const std::string& text) {
    std::string line = "VelkMessageServicesAgent[" + std::to_string(::getpid()) + "]: " + text + "\n";
    const char* at = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to log; nothing better to do
        at += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace velk::agent
