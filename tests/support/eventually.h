// SPDX-License-Identifier: Apache-2.0
// Waiting for a condition that no event announces.
#pragma once

#include <chrono>
#include <thread>

namespace velk::test {

// Polls `condition` every few milliseconds until it holds (true) or
// `timeout_seconds` pass (false); the timeout is a hang guard only.
template <class Condition>
bool eventually(Condition condition, double timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace velk::test
