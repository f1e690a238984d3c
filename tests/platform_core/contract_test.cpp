// SPDX-License-Identifier: Apache-2.0
// The assertion header from the bottom of the platform: the core reaches it,
// a condition that holds is evaluated once and goes by, and a broken one
// stops the process naming where it was and what broke.
#include <gtest/gtest.h>

#include "contract/assert.h"

namespace {

int evaluations = 0;
bool counted(bool value) {
    ++evaluations;
    return value;
}

void checks_that_the_count_is_zero(int count) { LUMO_ASSERT_INVARIANT(count == 0); }

TEST(Contract, AConditionIsEvaluatedOnceAndOneThatHoldsGoesBy) {
    evaluations = 0;
    LUMO_ASSERT_INVARIANT(counted(true));
    EXPECT_EQ(evaluations, 1);
    checks_that_the_count_is_zero(0);
}

TEST(Contract, ABrokenOneStopsNamingItsFileFunctionAndCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(checks_that_the_count_is_zero(2),
                 "contract_test\\.cpp:[0-9]+: checks_that_the_count_is_zero: invariant broken: count == 0");
}

}  // namespace
