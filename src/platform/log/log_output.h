// SPDX-License-Identifier: Apache-2.0
// Where each sink's lines go: standard error, or the file named by the
// sink's variable (PELLO_LOG_FILE, ORV_LOG_FILE, LUMO_LOG_FILE), read and
// opened once, at the sink's first line, for appending. A file that cannot
// be opened is reported once on standard error, which then takes its lines.
#pragma once

#include <string_view>

#include "platform/log_control.h"

namespace lumo::log_detail {

// Writes one complete line (ending in '\n'). Lines are written one at a time
// under a process-wide lock, each with as few write(2) calls as the kernel
// allows (one for a file), so no line is ever torn by another of this
// process; with O_APPEND, whole single writes also keep lines of other
// processes sharing the file apart. Errors are dropped: a log line is never
// worth failing the caller.
void write_line(lumo_log_sink sink, std::string_view line);

// Whether `sink`'s lines go to standard error and standard error is the
// journal's stream: then they take the journal's layout (log_line.h).
bool writes_to_journal(lumo_log_sink sink);

// Whether standard error is the stream that JOURNAL_STREAM names
// ("device:inode"). A child that inherits the variable but not the stream
// (its standard error redirected) sees another device or inode. Decided
// once, at the first call.
bool stderr_is_journal();

}  // namespace lumo::log_detail
