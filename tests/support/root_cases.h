// SPDX-License-Identifier: Apache-2.0
// The cases that need root, to act as another user (uid 65534). A process
// that is not root skips them, saying why; where the run asks for them
// (VELK_ROOT_CASES=required, as CI sets it: CI runs as root on a fresh
// machine), such a case fails instead, so that a CI machine that lost root
// is noticed rather than passing without them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velk::test {

inline bool root_cases_required() {
    const char* setting = std::getenv("VELK_ROOT_CASES");
    return setting != nullptr && std::strcmp(setting, "required") == 0;
}

}  // namespace velk::test

// At the top of a case (or its fixture's SetUp) that needs root to `what`.
#define VELK_SKIP_UNLESS_ROOT(what)                                                                 \
    do {                                                                                            \
        if (::geteuid() != 0) {                                                                     \
            if (::velk::test::root_cases_required()) FAIL() << "needs root to " << (what)          \
                                                            << ", and VELK_ROOT_CASES=required";    \
            GTEST_SKIP() << "needs root to " << (what);                                             \
        }                                                                                           \
    } while (0)
