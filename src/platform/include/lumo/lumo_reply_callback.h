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

#include "lumo/lumo.h"

// C++ only: in C this header adds nothing to lumo.h (a C caller hands a
// context pointer and a function to lumo_connection_send_message_with_reply_f).

#ifdef __cplusplus

#include <cstddef>
#include <type_traits>
#include <utility>

#include "lumo/lumo_inline_closure.h"

// Eight pointers in place: two std::function objects, what the library's
// reply closures capture, on both x86-64 and 32-bit x86.
class lumo_reply_callback : public lumo_inline_closure<void(lumo_object_t), 8 * sizeof(void*)> {
    using closure = lumo_inline_closure<void(lumo_object_t), 8 * sizeof(void*)>;

public:
    lumo_reply_callback() noexcept = default;
    // An empty handler, from null: the reply is dropped.
    lumo_reply_callback(std::nullptr_t) noexcept {}
    // Explicit, so that a closure handed to the lumo_handler_t overloads of
    // a call keeps choosing them rather than being ambiguous.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, lumo_reply_callback> &&
                 !std::is_same_v<std::decay_t<F>, lumo_handler_t> &&
                 std::is_invocable_v<std::decay_t<F>&, lumo_object_t>)
    explicit lumo_reply_callback(F&& handler) : closure(std::forward<F>(handler)) {}
    // A closure of type F made from `args` where the callback keeps it, so
    // that a large closure is built once rather than built and moved in.
    template <class F, class... A>
        requires std::is_invocable_v<F&, lumo_object_t>
    explicit lumo_reply_callback(std::in_place_type_t<F> type, A&&... args) : closure(type, std::forward<A>(args)...) {}
    // An empty handler gives an empty callback (the reply is dropped).
    explicit lumo_reply_callback(lumo_handler_t handler) {
        if (handler) closure::operator=(closure(std::move(handler)));
    }
};

// The same as the lumo_handler_t forms in lumo.h (every rule written there
// holds), taking over a lumo_reply_callback: a closure that fits in one is
// stored for the request without a heap call.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_reply_callback&& handler);

#endif  // __cplusplus
