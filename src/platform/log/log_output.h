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

}  // namespace lumo::log_detail
