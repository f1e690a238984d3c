// SPDX-License-Identifier: Apache-2.0
#include "log/log_emit.h"

#include <cstring>
#include <string>

#include "log/log_capture.h"
#include "log/log_output.h"

namespace lumo::log_detail {

namespace {

// Room for the prefix and a typical message, so most lines take one
// allocation.
constexpr size_t typical_prefix_size = 96;

// A std::string must not be built from a null pointer, so a null field is recorded as "(null)",
// distinct from an empty one.
std::string field_text(const char* text) { return text == nullptr ? std::string("(null)") : std::string(text); }

}  // namespace

void emit_line(const line_fields& fields, const char* format, const lumo_log_arg* args, size_t count) {
    std::string line;
    // A 40-character format reserves 96 + 80 = 176 bytes; a longer line still works, at the cost
    // of growing the string.
    line.reserve(typical_prefix_size + (format == nullptr ? 0 : 2 * std::strlen(format)));
    if (writes_to_journal(fields.sink)) {
        append_journal_prefix(line, fields);
    } else {
        append_line_prefix(line, fields);
    }
    // Marks where the prefix ends, so that the record takes the message alone and escaping starts
    // after the prefix.
    const size_t message_start = line.size();
    lumo_log_format(line, format, args, count);

    if (capture_active()) {
        lumo_log_record record{fields.sink,
                          fields.warning,
                          fields.level,
                          field_text(fields.category),
                          field_text(fields.subcategory),
                          line.substr(message_start)};
        // Under a silent capture the line ends here, recorded but not written.
        if (!capture_add(std::move(record))) return;
    }
    escape_control_characters(line, message_start);
    // Added after the escaping, because a newline is itself a control character.
    line += '\n';
    write_line(fields.sink, line);
}

}  // namespace lumo::log_detail
