// SPDX-License-Identifier: Apache-2.0
// The one path every sink's line takes: format, capture, escape, write.
#pragma once

#include <cstddef>

#include "log/log_line.h"
#include "platform/log_args.h"

namespace lumo::log_detail {

// Formats `format` with `args` and hands the line to the capture (the
// message as formatted, unescaped) and to the sink's destination. Callable
// from any thread; never fails.
void emit_line(const line_fields& fields, const char* format, const lumo_log_arg* args, size_t count);

}  // namespace lumo::log_detail
