// SPDX-License-Identifier: Apache-2.0
// The gates of the two sinks. Each gate check is one atomic load (plus, for
// an Orv list, a short compare against an immutable snapshot): no lock and
// no allocation, since every event asks both gates.
//
// Until a gate is first asked, set or reset, it has not read the
// environment; the first check reads it then. A setting made from code
// always wins over that first read, whichever thread gets there first.
#pragma once

namespace lumo::log_detail {

// The Pello threshold PELLO_LOG_LEVEL asks for: a decimal integer that fits
// an int, nothing around it. Null, empty, malformed or negative text gives
// -1 (closed).
int parse_pello_threshold(const char* text);

}  // namespace lumo::log_detail
