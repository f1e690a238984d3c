// SPDX-License-Identifier: Apache-2.0
// A count that threads take down, one each, and that another thread waits
// to reach zero, with a deadline: how a listener going away waits for the
// clients it closed on other loops, without polling. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lumo::service {

class countdown {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++left_;
    }
    void done_one() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (left_ > 0 && --left_ == 0) zero_.notify_all();
    }
    // Whether the count reached zero by `deadline`.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return zero_.wait_until(lock, deadline, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    size_t left_ = 0;
};

}  // namespace lumo::service
