// SPDX-License-Identifier: Apache-2.0
// The agent's own log lines: "VelkMessageServicesAgent[PID]: text" on
// standard error, which systemd's journal (or the terminal) keeps. Each line
// goes out in one write, so lines from the signal thread and the main
// queue never interleave.
//
// When standard error is the journal's stream (systemd names it in
// JOURNAL_STREAM as "device:inode"), each line starts with its syslog
// priority, "<3>" for errors, "<4>" for warnings, "<6>" for the rest, which
// the journal takes off and keeps as the entry's priority. Elsewhere the
// lines are as they always were.
#pragma once

#include <string>

namespace velk::agent {

enum class log_priority { error = 3, warning = 4, info = 6 };

void agent_log(const std::string& text);  // info
void agent_log(log_priority priority, const std::string& text);

// The priority prefix for a line of `priority` written to standard error in
// some other way ("" unless standard error is the journal). Decided once,
// at the first call of this or agent_log.
const char* agent_log_prefix(log_priority priority);

}  // namespace velk::agent
