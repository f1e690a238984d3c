// SPDX-License-Identifier: Apache-2.0
// The escaping of the platform's lines, for programs' own lines.
#include "object/escaped_text.h"
#include "platform/log_control.h"

void lumo_log_append_quoted(std::string& out, std::string_view text) {
    lumo::detail::append_escaped_text(out, text.data(), text.size(), lumo::detail::text_quoting::quoted);
}

void lumo_log_append_escaped(std::string& out, std::string_view text) {
    lumo::detail::append_escaped_text(out, text.data(), text.size(), lumo::detail::text_quoting::bare);
}
