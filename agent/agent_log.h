// SPDX-License-Identifier: Apache-2.0
// The agent's own log lines: "VelkMessageServicesAgent[PID]: text" on
// standard error, which systemd's journal (or the terminal) keeps. Each line
// goes out in one write, so lines from the signal thread and the main
// queue never interleave.
//
// When standard error is the journal's stream (systemd names it in
// JOURNAL_STREAM as "device:inode"; the platform decides,
// lumo_log_stderr_is_journal), each line is "<P>text": its syslog priority,
// "<3>" for errors, "<4>" for warnings, "<6>" for the rest, which the journal
// takes off and keeps as the entry's priority, and no name or pid, which the
// journal records itself. The platform's own lines take the same form there.
// Elsewhere the lines are as they always were.
//
// The text is escaped as the platform's own lines are
// (lumo_log_append_escaped): a newline or control character in it, from a
// peer or a file, is shown, never written, so one call is one line. A text
// that came from a peer is best quoted where it is put in
// (lumo_log_append_quoted), so that where it ends is plain too.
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

// What starts an error line written before serving (a bad policy):
// "<3>" under the journal, else "VelkMessageServicesAgent: ".
const char* agent_error_prefix();

}  // namespace velk::agent
