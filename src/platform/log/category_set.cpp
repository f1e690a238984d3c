// SPDX-License-Identifier: Apache-2.0
#include "log/category_set.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "log/no_destroy.h"

namespace lumo::log_detail {

namespace {

// Gives a view into the caller's text, not a copy, and an empty view when the text is blank
// throughout, which parse_category_set then skips. For " a b " first is 1 and last is 3, so the
// length is 3 and the inner space stays: "a b".
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

struct registry {
    std::mutex lock;
    std::deque<category_set> sets;  // a deque keeps every element's address stable
};

registry& the_registry() {
    static no_destroy<registry> instance;
    return instance.get();
}

}  // namespace

bool category_set::contains(const char* category) const {
    if (all) return true;
    // Closed to every category (the default): nothing to compare, and the
    // category's length is not worth measuring.
    if (category == nullptr || names.empty()) return false;
    const std::string_view wanted(category);
    for (const std::string& name : names) {
        if (name == wanted) return true;
    }
    return false;
}

category_set parse_category_set(std::string_view text) {
    category_set parsed;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view entry = trim(text.substr(0, comma));
        // Without a comma the entry was the whole rest, so emptying the text ends the loop. "a,,b"
        // gives "a", then an empty entry that is skipped, then "b".
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "all") {
            parsed.all = true;
            continue;
        }
        if (std::find(parsed.names.begin(), parsed.names.end(), entry) == parsed.names.end()) {
            parsed.names.emplace_back(entry);
        }
    }
    // Under "all" the names say nothing more; dropping them lets every
    // spelling of "all" share one interned set.
    if (parsed.all) parsed.names.clear();
    return parsed;
}

const category_set* intern_category_set(category_set parsed) {
    registry& r = the_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Equality compares names in order, so "a,b" and "b,a" are kept as two sets.
    for (const category_set& existing : r.sets) {
        if (existing == parsed) return &existing;
    }
    // Callers hold pointers into this deque without the lock, so elements may be appended but
    // never changed or erased.
    r.sets.push_back(std::move(parsed));
    return &r.sets.back();
}

}  // namespace lumo::log_detail
