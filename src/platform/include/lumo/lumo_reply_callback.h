// SPDX-License-Identifier: Apache-2.0
// lumo_reply_callback: a reply handler that is moved, never copied, and keeps
// a closure of up to kInlineBytes in place. A connection stores one per
// request until its reply comes; a lumo_handler_t (std::function) keeps only
// two pointers' worth in place, so a closure that captures more (a caller's
// completion callbacks) costs a heap call per request there, and none here.
//
//   lumo_connection_send_message_with_reply(connection, message, queue,
//       lumo_reply_callback([done = std::move(done)](lumo_object_t reply) { ... }));
//
// Larger closures still work: they are kept on the heap. The closure must not
// throw from its move constructor to be kept in place (else it is kept on the
// heap too). Like lumo_handler_t, calling it runs the closure with the reply
// borrowed for the call; an empty one must not be called.
//
// Threads: one callback is used by one thread at a time; it may be moved to
// another thread (the connection runs it on the reply's queue).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "lumo/lumo.h"

class lumo_reply_callback {
public:
    // Enough for two std::function objects, what the library's reply
    // closures capture, on both x86-64 and 32-bit x86.
    static constexpr size_t kInlineBytes = 8 * sizeof(void*);

    lumo_reply_callback() noexcept = default;
    lumo_reply_callback(std::nullptr_t) noexcept {}

    // Explicit, so that a closure handed to the lumo_handler_t overloads of
    // a call keeps choosing them rather than being ambiguous.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, lumo_reply_callback> &&
                 !std::is_same_v<std::decay_t<F>, lumo_handler_t> &&
                 std::is_invocable_v<std::decay_t<F>&, lumo_object_t>)
    explicit lumo_reply_callback(F&& closure) {
        emplace<std::decay_t<F>>(std::forward<F>(closure));
    }
    // An empty handler gives an empty callback.
    explicit lumo_reply_callback(lumo_handler_t handler) {
        if (handler) emplace<lumo_handler_t>(std::move(handler));
    }

    lumo_reply_callback(lumo_reply_callback&& other) noexcept { take(other); }
    lumo_reply_callback& operator=(lumo_reply_callback&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    lumo_reply_callback(const lumo_reply_callback&) = delete;
    lumo_reply_callback& operator=(const lumo_reply_callback&) = delete;
    ~lumo_reply_callback() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    // Runs the closure (which must be there) with `reply` borrowed.
    void operator()(lumo_object_t reply) const { ops_->call(storage_, reply); }
    // Drops the closure, and what it captured, now.
    void reset() noexcept {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

private:
    struct operations {
        void (*call)(void* closure, lumo_object_t reply);
        // Moves the closure at `from` to the raw storage at `to` and ends
        // the one at `from`.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* closure) noexcept;
    };
    template <class F>
    static constexpr bool kept_in_place = sizeof(F) <= kInlineBytes && alignof(F) <= alignof(std::max_align_t) &&
                                          std::is_nothrow_move_constructible_v<F>;
    template <class F>
    struct in_place {
        static void call(void* closure, lumo_object_t reply) { (*static_cast<F*>(closure))(reply); }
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
        void operator()(lumo_object_t reply) { (*closure)(reply); }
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
    void take(lumo_reply_callback& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }

    alignas(std::max_align_t) mutable unsigned char storage_[kInlineBytes];
    const operations* ops_ = nullptr;
};

// The same as the lumo_handler_t forms in lumo.h (every rule written there
// holds), taking over a lumo_reply_callback: a closure that fits in one is
// stored for the request without a heap call.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_reply_callback&& handler);
