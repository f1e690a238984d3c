// SPDX-License-Identifier: Apache-2.0
// Building blocks of object descriptions (lumo_copy_description).
//
// The format, one object per value, nested values indented by one tab per
// level:
//
//   <dictionary: 2 entries> {
//   	"command": <string: "route">,
//   	"list": <array: 2 values> [
//   		<int64: -1>,
//   		<data: 3 bytes: 616263>
//   	]
//   }
//
// Scalars: <string: "text">, <int64: -1>, <uint64: 1>, <bool: true>,
// <double: 0.1> (shortest text that reads back as the same double; nan, inf,
// -0), <data: N bytes: hex of the first 32 bytes, then "...">, <null>.
// Errors look like dictionaries with the "error" tag; an empty container is
// "{}" or "[]" on the header line. A null object reads "(null)".
//
// Texts (keys and strings) are quoted; quotes, backslashes, control
// characters, C1 controls, U+2028/U+2029 and bytes that are not UTF-8 are
// escaped, so a value can never start a line of its own or forge one: the
// quoted form of object/escaped_text.h, which log lines use too.
//
// The cost stays proportional to the object's size: a container nested more
// than max_described_depth levels down is shown as its header and "{ ... }";
// a container met again inside itself (a reference cycle, which local code
// can make with lumo_array_append_value(a, a); like any reference cycle it
// is never freed) as "{ ... cycle }".
// A container shared by several parents is shown in full at each place while
// the entries shown stay within a few times the distinct entries seen;
// past that (sharing nested deep, which would otherwise grow the text
// exponentially) a repeat is shown as "{ ... shown above }".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "object/object_internal.h"

namespace lumo::detail {

constexpr int max_described_depth = 64;
// Entries a description may show in repeats of shared containers: this many
// times the distinct entries, plus a fixed allowance.
constexpr size_t repeat_factor = 4;
constexpr size_t repeat_allowance = 1024;

// The quoted form of append_escaped_text.
void append_quoted(std::string& out, const char* text, size_t length);
void append_indent(std::string& out, int indent);
// Describes a value nested at level `indent` ("(null)" for null).
void describe_nested(std::string& out, const lumo_object* value, int indent);
// "1 entry" / "2 entries".
void append_count(std::string& out, size_t count, const char* one, const char* many);

enum class container_view { full, too_deep, cycle, shown_above };

// Decides how a container of `entries` entries is shown while it is being
// described, and records it as shown; kept alive for the time its contents
// are described.
class container_scope {
public:
    container_scope(const lumo_object* container, int indent, size_t entries);
    ~container_scope();
    container_scope(const container_scope&) = delete;
    container_scope& operator=(const container_scope&) = delete;

    container_view view() const { return view_; }
    // Appends the " { ... }" tail for views other than full.
    void append_elided(std::string& out, char open, char close) const;

    struct context;

private:
    void decide(const lumo_object* container, int indent, size_t entries);

    std::unique_ptr<context> owned_;
    container_view view_ = container_view::full;
};

}  // namespace lumo::detail
