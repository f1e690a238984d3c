// SPDX-License-Identifier: Apache-2.0
// The Pello sink's writers; its gate is in log_gates.cpp.
#include "log/log_emit.h"
#include "pello/Pello.h"

using lumo::log_detail::emit_line;

void PelloLogZarnLevelArgs(const char* category, int level, const char* subcategory, const char* format,
                           const lumo_log_arg* args, size_t count) {
    emit_line({lumo_log_sink::pello, false, level, category, subcategory}, format, args, count);
}

// The kind travels in the subcategory slot; with the warning flag set, the layout puts a space
// before it instead of a slash and prints no level, so the 0 never shows.
void PelloWarnZarnArgs(const char* category, const char* kind, const char* format, const lumo_log_arg* args,
                       size_t count) {
    emit_line({lumo_log_sink::pello, true, 0, category, kind}, format, args, count);
}
