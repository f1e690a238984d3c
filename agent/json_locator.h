// SPDX-License-Identifier: Apache-2.0
// JSON text parsed with the line of every value kept, so that errors found
// after parsing (a value of the wrong kind, an unknown entry) can name the
// line where the offending value was written.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumo_json/lumo_json.h"

namespace velk::agent {

struct located_json {
    json value;
    // JSON pointer ("" for the root, "/route/default") -> 1-based line.
    std::map<std::string, size_t> lines;

    // The line of the value at `pointer`, or 0 when it is not known.
    size_t line_of(const std::string& pointer) const;
};

struct json_text_error {
    size_t line = 0;    // 1-based
    size_t column = 0;  // 1-based, in bytes
    std::string problem;
};

// Parses `text` (comments allowed). Besides syntax errors it refuses a key
// given twice in one object (the second would silently win) and nesting
// deeper than max_json_depth. False with `error` filled on failure.
bool parse_located_json(std::string_view text, located_json& out, json_text_error& error);

// Where each line of a text starts, found once per text, so that the line
// and column of any offset is a binary search rather than a count from the
// start (which made parsing a policy take time growing with the square of
// its size). Holds no reference to the text.
class line_index {
public:
    explicit line_index(std::string_view text);
    // The 1-based line and column (in bytes) of the byte at `offset`;
    // offsets past the end count as the end.
    void locate(size_t offset, size_t& line, size_t& column) const;

private:
    std::vector<size_t> starts_;  // offset of each line's first byte, ascending
    size_t size_ = 0;
};

}  // namespace velk::agent
