// SPDX-License-Identifier: Apache-2.0
// lumo_inline_closure<R(Args...), InlineBytes>: a closure that is moved, never
// copied, and is kept in place when it takes at most InlineBytes (and its
// move cannot throw); a larger one is kept on the heap. What the platform
// stores once per message (a reply handler, work posted to a queue) is kept
// in one of these, so that the common closure (a few pointers, a handle or
// two) costs no heap call, where std::function keeps only two pointers' worth
// in place and needs its closure copyable.
//
// Threads: one closure is used by one thread at a time; it may be moved to
// another thread. Calling an empty one is a caller's mistake (undefined, as
// with a null function pointer).
#pragma once

// C++ only: in C this header declares nothing.
#ifdef __cplusplus

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <class Signature, std::size_t InlineBytes>
class lumo_inline_closure;

template <class R, class... Args, std::size_t InlineBytes>
// A move-only closure returning R from Args..., kept in place when it fits
// InlineBytes (and on the heap otherwise), as described above.
class lumo_inline_closure<R(Args...), InlineBytes> {
public:
    // How many bytes of captures are kept in place, without a heap call.
    static constexpr std::size_t kInlineBytes = InlineBytes;

    lumo_inline_closure() noexcept = default;
    // An empty closure, from null.
    lumo_inline_closure(std::nullptr_t) noexcept {}

    // Takes `closure` (moved or copied in): in place when it fits, else on the
    // heap.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, lumo_inline_closure> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    explicit lumo_inline_closure(F&& closure) {
        emplace<std::decay_t<F>>(std::forward<F>(closure));
    }
    // Makes a closure of type F from `args` where it is kept: one kept in
    // place is never moved before it runs unless the closure itself is.
    template <class F, class... A>
        requires std::is_invocable_r_v<R, F&, Args...>
    explicit lumo_inline_closure(std::in_place_type_t<F>, A&&... args) {
        emplace<F>(std::forward<A>(args)...);
    }

    // Takes over the other's closure; the other is left empty.
    lumo_inline_closure(lumo_inline_closure&& other) noexcept { take(other); }
    // Drops the closure held and takes over the other's; the other is left
    // empty.
    lumo_inline_closure& operator=(lumo_inline_closure&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    lumo_inline_closure(const lumo_inline_closure&) = delete;
    lumo_inline_closure& operator=(const lumo_inline_closure&) = delete;
    ~lumo_inline_closure() { reset(); }

    // Whether a closure is held.
    explicit operator bool() const noexcept { return ops_ != nullptr; }
    // Runs the closure, which must be there.
    R operator()(Args... args) const { return ops_->call(storage_, std::forward<Args>(args)...); }
    // Drops the closure, and what it captured, now.
    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    // Whether a closure of type F is kept in place rather than on the heap.
    template <class F>
    static constexpr bool kept_in_place = sizeof(F) <= InlineBytes && alignof(F) <= alignof(std::max_align_t) &&
                                          std::is_nothrow_move_constructible_v<F>;

private:
    struct operations {
        R (*call)(void* closure, Args&&... args);
        // Moves the closure at `from` to the raw storage at `to` and ends
        // the one at `from`.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* closure) noexcept;
    };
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

    // An aggregate is made from braces: clang before 16 cannot initialise
    // one from parentheses.
    template <class F, class... A>
    static F* construct_at(void* where, A&&... args) {
        if constexpr (std::is_aggregate_v<F>) {
            return ::new (where) F{std::forward<A>(args)...};
        } else {
            return ::new (where) F(std::forward<A>(args)...);
        }
    }
    template <class F, class... A>
    void emplace(A&&... args) {
        if constexpr (kept_in_place<F>) {
            construct_at<F>(static_cast<void*>(storage_), std::forward<A>(args)...);
            ops_ = &in_place<F>::table;
        } else if constexpr (std::is_aggregate_v<F>) {
            emplace<on_heap<F>>(on_heap<F>{std::make_unique<F>(F{std::forward<A>(args)...})});
        } else {
            emplace<on_heap<F>>(on_heap<F>{std::make_unique<F>(std::forward<A>(args)...)});
        }
    }
    void take(lumo_inline_closure& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }

    alignas(std::max_align_t) mutable unsigned char storage_[InlineBytes];
    const operations* ops_ = nullptr;
};

#endif  // __cplusplus
