// SPDX-License-Identifier: Apache-2.0
// The figures of the warning a connection closed for the memory budget
// gives, read out of a log: what the peers held, the limit, and what the
// one closed held. For tests that pin where the budget bites.
#pragma once

#include <cstdint>
#include <string>

namespace velk::test {

struct budget_warning {
    uint64_t all_held = 0;
    uint64_t limit = 0;
    uint64_t held = 0;
};

// The first such warning in `log`; false when there is none.
bool first_budget_warning(const std::string& log, budget_warning& out);

}  // namespace velk::test
