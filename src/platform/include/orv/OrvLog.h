// SPDX-License-Identifier: Apache-2.0
// The Orv log sink.
//
// Gate: _OrvWillLog answers whether `category` is open: ORV_LOG_CATEGORIES
// holds a comma-separated list of open categories, or "all" (or
// orv_set_log_categories). Unset, every category is closed. Warnings are
// always written. Lines go to standard error, or to the file named by
// ORV_LOG_FILE. Any thread; a line is written whole.
// The gate is C as well; writing takes C++ (its arguments carry their kinds).
#pragma once

#ifdef __cplusplus
#include <cstddef>

#include "platform/log_args.h"

extern "C" {
#else
#include <stdbool.h>
#endif

bool _OrvWillLog(const char* category);

#ifdef __cplusplus
}  // extern "C"

void _OrvAlwaysLogArgs(int flags, const char* category, const char* format, const lumo_log_arg* args, size_t count);
void _OrvWarnArgs(const char* format, const lumo_log_arg* args, size_t count);

// Writes one line for `category`: the caller has asked the gate. `flags` is
// reserved and passed as 0.
template <class... A>
inline void _OrvAlwaysLog(int flags, const char* category, const char* format, const A&... args) {
    const lumo_log_arg packed[] = {lumo_make_log_arg(args)..., lumo_log_arg{}};
    _OrvAlwaysLogArgs(flags, category, format, packed, sizeof...(A));
}

// Writes one warning line, without a gate.
template <class... A>
inline void _OrvWarn(const char* format, const A&... args) {
    const lumo_log_arg packed[] = {lumo_make_log_arg(args)..., lumo_log_arg{}};
    _OrvWarnArgs(format, packed, sizeof...(A));
}

#endif  // __cplusplus
