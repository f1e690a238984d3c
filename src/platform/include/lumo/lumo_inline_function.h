// SPDX-License-Identifier: Apache-2.0
// lumo_inline_function: a closure that is moved, never copied, and kept in
// place when it fits `InlineBytes`, so that storing one costs no heap call;
// a larger one is kept on the heap. The one implementation behind the
// platform's stored closures: a request's reply handler
// (lumo_reply_callback, lumo/lumo_reply_callback.h) and the work a queue
// runs.
//
// A closure is kept in place only when its move constructor cannot throw
// and it needs no more than a pointer's alignment;
// an empty std::function gives an empty one; an empty one must not be
// called. `ExplicitFromClosures` makes construction from a closure explicit,
// for a type that stands beside std::function parameters in an overload set.
//
// Threads: one is used by one thread at a time; it may be moved to another.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class Signature, size_t InlineBytes, bool ExplicitFromClosures>
class lumo_inline_function;

template <class R, class... Args, size_t InlineBytes, bool ExplicitFromClosures>
class lumo_inline_function<R(Args...), InlineBytes, ExplicitFromClosures> {
public:
    static constexpr size_t kInlineBytes = InlineBytes;

    lumo_inline_function() noexcept = default;
    lumo_inline_function(std::nullptr_t) noexcept {}

    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, lumo_inline_function> &&
                 !std::is_same_v<std::decay_t<F>, std::function<R(Args...)>> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    explicit(ExplicitFromClosures) lumo_inline_function(F&& closure) {
        emplace<std::decay_t<F>>(std::forward<F>(closure));
    }
    explicit(ExplicitFromClosures) lumo_inline_function(std::function<R(Args...)> function) {
        if (function) emplace<std::function<R(Args...)>>(std::move(function));
    }

    lumo_inline_function(lumo_inline_function&& other) noexcept { take(other); }
    lumo_inline_function& operator=(lumo_inline_function&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    lumo_inline_function(const lumo_inline_function&) = delete;
    lumo_inline_function& operator=(const lumo_inline_function&) = delete;
    ~lumo_inline_function() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    // Runs the closure, which must be there.
    R operator()(Args... args) const { return ops_->call(storage_, std::forward<Args>(args)...); }
    // Drops the closure, and what it captured, now.
    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

private:
    struct operations {
        R (*call)(void* closure, Args&&... args);
        // Moves the closure at `from` to the raw storage at `to` and ends
        // the one at `from`.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* closure) noexcept;
    };
    // Aligned for pointers, not for the widest type: a queue holds many of
    // these, and closures capture pointers; one that needs more goes to the
    // heap.
    static constexpr size_t kAlignment = alignof(void*);
    template <class F>
    static constexpr bool kept_in_place = sizeof(F) <= InlineBytes && alignof(F) <= kAlignment &&
                                          std::is_nothrow_move_constructible_v<F>;
    template <class F>
    struct in_place {
        static R call(void* closure, Args&&... args) {
            return (*static_cast<F*>(closure))(std::forward<Args>(args)...);
        }
        static void relocate(void* from, void* to) noexcept {
            F* source = static_cast<F*>(from);
            ::new (to) F(std::move(*source));
            source->~F();
        }
        static void destroy(void* closure) noexcept { static_cast<F*>(closure)->~F(); }
        static constexpr operations table{&call, &relocate, &destroy};
    };
    // A closure too large to be kept in place, held by its owner in place.
    template <class F>
    struct on_heap {
        std::unique_ptr<F> closure;
        R operator()(Args... args) { return (*closure)(std::forward<Args>(args)...); }
    };

    template <class F, class A>
    void emplace(A&& closure) {
        if constexpr (kept_in_place<F>) {
            ::new (static_cast<void*>(storage_)) F(std::forward<A>(closure));
            ops_ = &in_place<F>::table;
        } else {
            emplace<on_heap<F>>(on_heap<F>{std::make_unique<F>(std::forward<A>(closure))});
        }
    }
    void take(lumo_inline_function& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }

    alignas(kAlignment) mutable unsigned char storage_[InlineBytes];
    const operations* ops_ = nullptr;
};
