// SPDX-License-Identifier: Apache-2.0
// A closure that a queue runs once: move-only, so that work may carry what
// cannot be copied (an owned object reference, a moved-in handler), and
// kept in place when small, so that posting the common closure (a
// connection's shared handle, a std::function from lumo_queue_async) costs
// no heap call.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "lumo/lumo_inline_closure.h"

namespace lumo::queue {

// Six pointers: a std::function and a handle beside it, on both widths.
class task : public lumo_inline_closure<void(), 6 * sizeof(void*)> {
    using closure = lumo_inline_closure<void(), 6 * sizeof(void*)>;

public:
    task() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, task> && std::invocable<std::decay_t<F>&>)
    task(F&& work)  // NOLINT: implicit, as a std::function would be
        : closure(std::forward<F>(work)) {}
};

}  // namespace lumo::queue
