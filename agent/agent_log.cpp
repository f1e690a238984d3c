// SPDX-License-Identifier: Apache-2.0
#include "agent_log.h"

#include <unistd.h>

#include <cerrno>

#include "platform/log_control.h"

namespace velk::agent {

// Writes the agent's log lines to standard error with raw write calls. lumo_log_stderr_is_journal
// picks the form: under the journal a line starts with the priority from agent_log_prefix,
// elsewhere with the program's name and pid. The one-argument agent_log forwards to the other at
// info.
const char* agent_log_prefix(log_priority priority) {
    if (!lumo_log_stderr_is_journal()) return "";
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

const char* agent_error_prefix() {
    return lumo_log_stderr_is_journal() ? agent_log_prefix(log_priority::error) : "VelkMessageServicesAgent: ";
}

void agent_log(const std::string& text) { agent_log(log_priority::info, text); }

void agent_log(log_priority priority, const std::string& text) {
    // The journal names the program and its pid itself.
    std::string line = lumo_log_stderr_is_journal()
                           ? std::string(agent_log_prefix(priority))
                           : "VelkMessageServicesAgent[" + std::to_string(::getpid()) + "]: ";
    // Escaped as the platform's lines are: whatever a peer put in the text,
    // it stays one line, and its priority is the one given here.
    lumo_log_append_escaped(line, text);
    line += '\n';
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
