// SPDX-License-Identifier: Apache-2.0
// The Pello log sink.
//
// Gate: PelloShouldLogZarnLevel answers whether a write at `level` for
// `category` would be shown: true when level <= the threshold set by
// PELLO_LOG_LEVEL (or pello_set_log_threshold). Unset, the gate is closed.
// Warnings are always written. Lines go to standard error, or to the file
// named by PELLO_LOG_FILE. Every function may be called from any thread; a
// line is written whole.
// The gate is C as well; writing takes C++ (its arguments carry their kinds).
#pragma once

#ifdef __cplusplus
#include <cstddef>

#include "platform/log_args.h"

extern "C" {
#else
#include <stdbool.h>
#endif

// The Pello gate: whether a write at `level` passes (PELLO_LOG_LEVEL is
// `level` or more). `category` is not looked at. Any thread.
bool PelloShouldLogZarnLevel(const char* category, int level);

#ifdef __cplusplus
}  // extern "C"

// PelloLogZarnLevel with its arguments packed (`count` of `args`), for
// callers that pack them themselves, from C among them.
void PelloLogZarnLevelArgs(const char* category, int level, const char* subcategory, const char* format,
                           const lumo_log_arg* args, size_t count);
// PelloWarnZarn with its arguments packed (`count` of `args`).
void PelloWarnZarnArgs(const char* category, const char* kind, const char* format, const lumo_log_arg* args,
                       size_t count);

// Writes one line at `level`: the caller has asked the gate.
template <class... A>
inline void PelloLogZarnLevel(const char* category, int level, const char* subcategory, const char* format,
                              const A&... args) {
    const lumo_log_arg packed[] = {lumo_make_log_arg(args)..., lumo_log_arg{}};
    PelloLogZarnLevelArgs(category, level, subcategory, format, packed, sizeof...(A));
}

// Writes one warning line, without a gate. `kind` is "Warning".
template <class... A>
inline void PelloWarnZarn(const char* category, const char* kind, const char* format, const A&... args) {
    const lumo_log_arg packed[] = {lumo_make_log_arg(args)..., lumo_log_arg{}};
    PelloWarnZarnArgs(category, kind, format, packed, sizeof...(A));
}

#endif  // __cplusplus
