// SPDX-License-Identifier: Apache-2.0
#include "log/log_capture.h"

#include <mutex>
#include <utility>

#include "log/no_destroy.h"

namespace lumo::log_detail {

// Changed only under the capture's lock but read without it by capture_active, so a true seen
// there is a hint that capture_add confirms.
std::atomic<bool> capture_running{false};

namespace {

struct capture_state {
    std::mutex lock;
    bool silent = false;
    std::vector<lumo_log_record> records;  // in the order the calls took the lock
};

capture_state& the_capture() {
    static no_destroy<capture_state> state;
    return state.get();
}

}  // namespace

bool capture_add(lumo_log_record record) {
    capture_state& c = the_capture();
    std::lock_guard<std::mutex> guard(c.lock);
    // Checked again under the lock: the capture may have ended meanwhile.
    if (!capture_running.load(std::memory_order_relaxed)) return true;
    c.records.push_back(std::move(record));
    // Read under the same lock as the push, so the answer belongs to the capture that took the
    // record.
    return !c.silent;
}

}  // namespace lumo::log_detail

using namespace lumo::log_detail;

void lumo_log_capture_begin(bool silent) {
    capture_state& c = the_capture();
    std::lock_guard<std::mutex> guard(c.lock);
    // Beginning again while a capture runs discards what it had recorded.
    c.records.clear();
    c.silent = silent;
    capture_running.store(true, std::memory_order_release);
}

std::vector<lumo_log_record> lumo_log_capture_end(void) {
    capture_state& c = the_capture();
    std::lock_guard<std::mutex> guard(c.lock);
    capture_running.store(false, std::memory_order_release);
    c.silent = false;
    // Moves the records out and leaves an empty list, so a later snapshot does not return them
    // again.
    return std::exchange(c.records, {});
}

std::vector<lumo_log_record> lumo_log_capture_snapshot(void) {
    capture_state& c = the_capture();
    std::lock_guard<std::mutex> guard(c.lock);
    // The copy is made before the guard releases the lock, so no line can be added halfway through
    // it.
    return c.records;
}
