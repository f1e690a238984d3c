// SPDX-License-Identifier: Apache-2.0
// How the platform shows a text that may have come from anyone (a peer's
// GUID, an error frame's reason, a key): in an object's description and in
// every log line, by one rule, so that no text can start a line of its own,
// forge one, or steer the terminal that shows it.
//
// Printable ASCII and well-formed UTF-8 stay as they are. Escaped: newline,
// carriage return and tab as \n, \r, \t; the other C0 controls, DEL and
// every byte that is not part of well-formed UTF-8 as \xHH; the C1 controls
// (U+0080..U+009F, CSI among them) and the Unicode line and paragraph
// separators (U+2028, U+2029), which break lines in some viewers, as
// \u{XXXX}.
//
// Quoted, the text is put in double quotes and a quote or backslash inside
// is preceded by a backslash, so that where the text ends is beyond doubt
// (a description's strings and keys, a peer's text inside a log line). Bare,
// quotes and backslashes stay as they are: what a whole log line's message
// goes through, which keeps the line whole rather than reversible.
#pragma once

#include <cstddef>
#include <string>

namespace lumo::detail {

enum class text_quoting { bare, quoted };

void append_escaped_text(std::string& out, const char* text, size_t length, text_quoting quoting);

}  // namespace lumo::detail
