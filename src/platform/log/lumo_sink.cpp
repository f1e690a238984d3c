// SPDX-License-Identifier: Apache-2.0
// The platform's own diagnostics: always written, as "lumo warning" lines.
#include "log/log_emit.h"
#include "log/platform_log.h"

void lumo_log_warning_args(const char* format, const lumo_log_arg* args, size_t count) {
    lumo::log_detail::emit_line({lumo_log_sink::lumo, true, 0, "", ""}, format, args, count);
}
