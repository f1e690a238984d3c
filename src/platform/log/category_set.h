// SPDX-License-Identifier: Apache-2.0
// The set of open Orv categories, parsed once from "all", "" or a
// comma-separated list, and immutable afterwards so that the gate can read
// it without a lock while another thread installs a new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumo::log_detail {

struct category_set {
    bool all = false;
    std::vector<std::string> names;  // trimmed, non-empty, without duplicates

    // Whether `category` is open; a null category is open only under "all".
    bool contains(const char* category) const;
    bool operator==(const category_set&) const = default;
};

// Parses `text` (null counts as ""): entries are separated by commas, spaces
// and tabs around them are dropped, empty entries are ignored, and an entry
// "all" opens every category. Names compare case-sensitively.
category_set parse_category_set(std::string_view text);

// A set equal to `parsed` that lives for the rest of the process. Equal sets
// share one copy, so installing the same few settings again and again (as
// tests do) does not grow memory: it is bounded by the number of distinct
// settings the process ever uses. Takes a lock; never called by the gate.
const category_set* intern_category_set(category_set parsed);

}  // namespace lumo::log_detail
