// SPDX-License-Identifier: Apache-2.0
// A warning that a flood (of connections, of bad frames) would repeat
// without end: at most one line per kWarningInterval, the next line telling
// how many were left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace lumo::service {

// One line per this long says it, with the count of those left unsaid.
constexpr auto kWarningInterval = std::chrono::seconds(1);

// Any thread.
class rate_limited_warning {
public:
    // Whether a line may be written now; `unsaid` is then the number of
    // lines suppressed since the last one.
    bool allow(uint64_t& unsaid) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (said_once_ && now - last_ < kWarningInterval) {
            ++unsaid_;
            return false;
        }
        said_once_ = true;
        last_ = now;
        unsaid = std::exchange(unsaid_, 0);
        return true;
    }

private:
    std::mutex mutex_;
    bool said_once_ = false;
    std::chrono::steady_clock::time_point last_;
    uint64_t unsaid_ = 0;
};

// " (and N more since the last such line)" or nothing.
inline std::string unsaid_text(uint64_t unsaid) {
    if (unsaid == 0) return std::string();
    return " (and " + std::to_string(unsaid) + " more since the last such line)";
}

}  // namespace lumo::service
