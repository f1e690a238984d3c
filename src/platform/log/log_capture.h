// SPDX-License-Identifier: Apache-2.0
// In-process capture of every sink's lines (lumo_log_capture_begin and friends in
// platform/log_control.h).
#pragma once

#include <atomic>

#include "platform/log_control.h"

namespace lumo::log_detail {

extern std::atomic<bool> capture_running;

// Whether a capture runs: one atomic load, asked for every line.
inline bool capture_active() { return capture_running.load(std::memory_order_acquire); }

// Records a line (if a capture still runs) and answers whether it should
// also be written: false only under a silent capture.
bool capture_add(lumo_log_record record);

}  // namespace lumo::log_detail
