// SPDX-License-Identifier: Apache-2.0
// The Orv sink's writers; its gate is in log_gates.cpp.
#include "log/log_emit.h"
#include "orv/OrvLog.h"

using lumo::log_detail::emit_line;

// `flags` is reserved: no value changes the line.
void _OrvAlwaysLogArgs(int /*flags*/, const char* category, const char* format, const lumo_log_arg* args,
                       size_t count) {
    emit_line({lumo_log_sink::orv, false, 0, category, ""}, format, args, count);
}

void _OrvWarnArgs(const char* format, const lumo_log_arg* args, size_t count) {
    emit_line({lumo_log_sink::orv, true, 0, "", ""}, format, args, count);
}
