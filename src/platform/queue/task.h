// SPDX-License-Identifier: Apache-2.0
// A closure that a queue runs once: move-only, so that work may carry what
// cannot be copied (an owned object reference, a moved-in handler), and kept
// in place when it is as small as most are (a connection's reference to
// itself, a few pointers), so that posting one costs no heap call.
#pragma once

#include "lumo/lumo_inline_function.h"

namespace lumo::queue {

// Implicit from any closure, as a std::function would be.
using task = lumo_inline_function<void(), 4 * sizeof(void*), false>;

}  // namespace lumo::queue
