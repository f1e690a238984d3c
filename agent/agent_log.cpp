// SPDX-License-Identifier: Apache-2.0
#include "agent_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velk::agent {

namespace {

// Whether standard error is the stream that JOURNAL_STREAM names. A child
// that inherits the variable but not the stream (its stderr redirected)
// sees another device or inode, and logs plainly.
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat error_stat {};
    if (::fstat(STDERR_FILENO, &error_stat) != 0) return false;
    return static_cast<unsigned long long>(error_stat.st_dev) == device &&
           static_cast<unsigned long long>(error_stat.st_ino) == inode;
}

}  // namespace

const char* agent_log_prefix(log_priority priority) {
    static const bool journal = stderr_is_journal();
    if (!journal) return "";
    switch (priority) {
        case log_priority::error:
            return "<3>";
        case log_priority::warning:
            return "<4>";
        case log_priority::info:
            break;
    }
    return "<6>";
}

void agent_log(const std::string& text) { agent_log(log_priority::info, text); }

void agent_log(log_priority priority, const std::string& text) {
    std::string line = std::string(agent_log_prefix(priority)) + "VelkMessageServicesAgent[" +
                       std::to_string(::getpid()) + "]: " + text + "\n";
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
