// SPDX-License-Identifier: Apache-2.0
// How the center writes to the two log sinks. The center formats nothing
// itself: each sink gets the format and its arguments.
#pragma once

#include "lumo/lumo.h"
#include "orv/OrvLog.h"
#include "pello/Pello.h"

namespace velk::center {

inline constexpr const char* kPelloCategory = "VelkMessageServices";
inline constexpr const char* kMessageServicesCategory = "MessageServices";
inline constexpr const char* kPelloWarningKind = "Warning";

// An event at `level` (0 or 1): the Pello sink first, then the Orv sink, each
// behind its own gate. The Pello gate is asked at level 0 whatever `level` is,
// and its answer never keeps the Orv gate from being asked. Nothing is cached:
// each event asks both gates anew.
template <class... A>
void log_event(int level, const char* format, const A&... args) {
    if (PelloShouldLogZarnLevel(kPelloCategory, 0)) {
        PelloLogZarnLevel(kPelloCategory, level, kMessageServicesCategory, format, args...);
    }
    if (_OrvWillLog(kMessageServicesCategory)) {
        _OrvAlwaysLog(0, kMessageServicesCategory, format, args...);
    }
}

// A warning: both sinks, Pello first, no gate.
template <class... A>
void log_warning(const char* format, const A&... args) {
    PelloWarnZarn(kPelloCategory, kPelloWarningKind, format, args...);
    _OrvWarn(format, args...);
}

// "received reply: %s" with the reply's description, on the Orv sink alone.
// The description, the costliest step of a reply, is made only once the gate
// has opened, and freed right after the write.
void log_reply_description(lumo_object_t reply);

}  // namespace velk::center
