// SPDX-License-Identifier: Apache-2.0
// The platform's own diagnostics (a refused frame, an unsafe directory...).
// Always written, like warnings, to standard error (or LUMO_LOG_FILE), as
// lines of the "lumo" sink; tests capture them with the sinks' capture.
#pragma once

#include <cstddef>

#include "platform/log_args.h"

void lumo_log_warning_args(const char* format, const lumo_log_arg* args, size_t count);

template <class... A>
inline void lumo_log_warning(const char* format, const A&... args) {
    const lumo_log_arg packed[] = {lumo_make_log_arg(args)..., lumo_log_arg{}};
    lumo_log_warning_args(format, packed, sizeof...(A));
}
