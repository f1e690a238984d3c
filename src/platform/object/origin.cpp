// SPDX-License-Identifier: Apache-2.0
// Where a received message came from, and replies made for it.
#include "object/dictionary_object.h"
#include "object/object_arena.h"

namespace lumo::detail {

void dictionary_set_origin(lumo_object_t dictionary, lumo_connection_t connection, uint64_t serial,
                           bool wants_reply) {
    dictionary_object* d = as_dictionary(dictionary);
    if (d == nullptr || d->immortal) return;
    // A message going whole gives back its root's origin only.
    if (d->arena != nullptr && d->arena->root() != d) d->arena->keep_parts();
    lumo_connection_t previous = d->has_origin ? d->origin.connection : nullptr;
    d->origin = message_origin{lumo_retain(connection), serial, wants_reply};
    d->has_origin = true;
    d->is_reply = false;
    lumo_release(previous);
}

bool dictionary_get_origin(lumo_object_t dictionary, message_origin* out) {
    const dictionary_object* d = as_dictionary(dictionary);
    if (d == nullptr || !d->has_origin) return false;
    if (out != nullptr) *out = d->origin;
    return true;
}

bool dictionary_get_reply_target(lumo_object_t dictionary, message_origin* out) {
    const dictionary_object* d = as_dictionary(dictionary);
    if (d == nullptr || !d->has_origin || !d->is_reply) return false;
    if (out != nullptr) *out = d->origin;
    return true;
}

}  // namespace lumo::detail

lumo_object_t lumo_dictionary_create_reply(lumo_object_t request) {
    using lumo::detail::dictionary_object;
    const dictionary_object* r = lumo::detail::as_dictionary(request);
    if (r == nullptr || !r->has_origin || r->is_reply || !r->origin.wants_reply || r->origin.connection == nullptr) {
        return nullptr;
    }
    auto* reply = lumo::detail::make_object<dictionary_object>();
    reply->origin = lumo::detail::message_origin{lumo_retain(r->origin.connection), r->origin.serial, false};
    reply->has_origin = true;
    reply->is_reply = true;
    return reply;
}

lumo_connection_t lumo_dictionary_get_remote_connection(lumo_object_t message) {
    const lumo::detail::dictionary_object* d = lumo::detail::as_dictionary(message);
    // A reply made here did not come in on a connection; it only points at
    // one.
    return d == nullptr || !d->has_origin || d->is_reply ? nullptr : d->origin.connection;
}
