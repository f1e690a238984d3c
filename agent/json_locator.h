// SPDX-License-Identifier: Apache-2.0
// JSON text parsed so that errors found after parsing (a value of the wrong
// kind, an unknown entry) can name the line where the offending value was
// written.
//
// Lines are found only when asked for, by reading the text again up to the
// value asked about: an error needs one or a few, while recording the line
// of every value as it is parsed made a large policy cost a map entry per
// value (gigabytes for the largest file allowed).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lumo_json/lumo_json.h"

namespace velk::agent {

// Where each line of a text starts, found once per text, so that the line
// and column of any offset is a binary search rather than a count from the
// start. Holds no reference to the text.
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

struct located_json {
    json value;
    // The text `value` was parsed from; it must outlive every line_of call.
    std::string_view text;

    // The line of the value at the JSON pointer `pointer` ("" for the root,
    // "/route/default"), or 0 when there is no such value. Reads the text up
    // to that value.
    size_t line_of(const std::string& pointer) const;
};

struct json_text_error {
    size_t line = 0;    // 1-based
    size_t column = 0;  // 1-based, in bytes
    std::string problem;
};

// Parses `text` (comments allowed), which must outlive `out`. Besides
// syntax errors it refuses a key given twice in one object (the second
// would silently win) and nesting deeper than max_json_depth. False with
// `error` filled on failure.
bool parse_located_json(std::string_view text, located_json& out, json_text_error& error);

}  // namespace velk::agent
