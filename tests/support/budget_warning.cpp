// SPDX-License-Identifier: Apache-2.0
#include "budget_warning.h"

#include <regex>

namespace velk::test {

bool first_budget_warning(const std::string& log, budget_warning& out) {
    // Compiled once, on the first call. The wording must match the logged warning exactly: any
    // rewording there makes this return false.
    static const std::regex pattern(
        "the memory budget is spent: peers hold ([0-9]+) bytes, over the ([0-9]+) allowed "
        "\\(LUMO_MEMORY_BUDGET_BYTES\\), and this one holds the most, ([0-9]+) bytes");
    std::smatch found;
    // `out` keeps its earlier values when nothing matches.
    if (!std::regex_search(log, found, pattern)) return false;
    // The groups are digits only, so stoull throws only for a figure past 64 bits.
    out.all_held = std::stoull(found[1].str());
    out.limit = std::stoull(found[2].str());
    out.held = std::stoull(found[3].str());
    return true;
}

}  // namespace velk::test
