// SPDX-License-Identifier: Apache-2.0
// A closure that a queue runs once: move-only, so that work may carry what
// cannot be copied (an owned object reference, a moved-in handler).
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace lumo::queue {

class task {
public:
    task() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, task> && std::invocable<std::decay_t<F>&>)
    task(F&& work)  // NOLINT: implicit, as a std::function would be
        : body_(std::make_unique<body<std::decay_t<F>>>(std::forward<F>(work))) {}

    task(task&&) noexcept = default;
    task& operator=(task&&) noexcept = default;
    task(const task&) = delete;
    task& operator=(const task&) = delete;

    explicit operator bool() const { return body_ != nullptr; }
    void operator()() { body_->run(); }

private:
    struct body_base {
        virtual ~body_base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct body final : body_base {
        explicit body(F&& f) : work(std::move(f)) {}
        explicit body(const F& f) : work(f) {}
        void run() override { work(); }
        F work;
    };

    std::unique_ptr<body_base> body_;
};

}  // namespace lumo::queue
