// SPDX-License-Identifier: Apache-2.0
// The layout of a written line:
//
//   2026-12-22T15:35:59.123Z [1234] pello VelkMessageServices/MessageServices level 0: text
//   2026-12-22T15:35:59.123Z [1234] pello VelkMessageServices Warning: text
//   2026-12-22T15:35:59.123Z [1234] orv MessageServices: text
//   2026-12-22T15:35:59.123Z [1234] orv warning: text
//   2026-12-22T15:35:59.123Z [1234] lumo warning: text
//
// UTC time with milliseconds, the process id, the sink, the category and
// the level or kind, then the formatted message. A line holds exactly one
// '\n', its last byte: the message and the category names take the bare
// form of object/escaped_text.h (control characters as \n, \r, \t, \xHH,
// C1 controls and U+2028/U+2029 as \u{XXXX}, bytes that are not UTF-8 as
// \xHH) so that no text can forge a line of its own or steer a terminal.
// Backslashes are left as they are; the escaping keeps lines whole, it is
// not meant to be reversed. In the message, the
// line breaks of an object's description (a break followed by tabs or by a
// closing '}' or ']') are written as one space, indentation dropped, so that
// a logged dictionary reads on one line:
//
//   ... received reply: <dictionary: 1 entry> { "k": <int64: 300> }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log_control.h"

namespace lumo::log_detail {

// What identifies a line besides its message; null texts show as "(null)".
struct line_fields {
    lumo_log_sink sink;
    bool warning;
    int level;                // Pello writes only
    const char* category;     // Pello and Orv writes, Pello warnings
    const char* subcategory;  // Pello writes; the kind of a Pello warning
};

// Appends "YYYY-MM-DDTHH:MM:SS.mmmZ" for the given time since the epoch.
// Computed without time_t, so it reads the same on 32-bit builds.
void append_utc_timestamp(std::string& out, int64_t unix_seconds, int milliseconds);

// Appends the timestamp (now), the process id and the fields, up to and
// including the ": " before the message.
void append_line_prefix(std::string& out, const line_fields& fields);

// The journal's layout, for standard error when it is the journal's stream
// (JOURNAL_STREAM): the syslog priority, which the journal takes off and
// keeps, then the fields as above; no time or process id, which the journal
// records itself.
//
//   <6>pello VelkMessageServices/MessageServices level 0: text
//   <4>lumo warning: text
//
// Warnings are <4>, Pello writes above level 0 <7>, other writes <6>.
int journal_priority(const line_fields& fields);
void append_journal_prefix(std::string& out, const line_fields& fields);

// Appends `text` in the bare form of object/escaped_text.h.
void append_escaped(std::string& out, std::string_view text);

// Escapes `line` from `from` on, in place, in the bare form, folding a
// description's line breaks into spaces (above).
void escape_control_characters(std::string& line, size_t from);

}  // namespace lumo::log_detail
