// SPDX-License-Identifier: Apache-2.0
// The lumo_connection_* calls of lumo.h.
#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"
#include "log/platform_log.h"
#include "object/object_internal.h"
#include "queue/queue_internal.h"
#include "service/connection_object.h"
#include "service/deliver.h"

using lumo::service::connection_core;
using lumo::service::core_of;

// Forwards the public calls to the core behind the handle and settles what happens when there is
// none: a request's handler is failed, a getter returns a fixed value, and the other calls do
// nothing. The request overloads funnel into the last one, which takes the handler as a
// lumo_reply_callback.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             const lumo_handler_t& handler) {
    // The copy is an rvalue, so this picks the overload below instead of calling itself again.
    lumo_connection_send_message_with_reply(connection, message, queue, lumo_handler_t(handler));
}

void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_handler_t&& handler) {
    lumo_connection_send_message_with_reply(connection, message, queue, lumo_reply_callback(std::move(handler)));
}

void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_reply_callback&& handler) {
    // Moved along by reference: each move of a closure kept in place costs
    // a call.
    connection_core* core = core_of(connection);
    if (core == nullptr) {
        lumo::service::fail_without_connection(queue, std::move(handler));
        return;
    }
    core->send(message, lumo::service::outgoing_frame::request(queue, std::move(handler)));
}

void lumo_connection_send_message_with_reply_f(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                               void* context, lumo_handler_f handler) {
    // Two pointers: kept in place by the callback, so the C form makes no
    // heap call that the C++ forms do not.
    lumo_reply_callback callback;
    if (handler != nullptr) {
        callback = lumo_reply_callback([context, handler](lumo_object_t reply) { handler(context, reply); });
    }
    lumo_connection_send_message_with_reply(connection, message, queue, std::move(callback));
}

void lumo_connection_send_message(lumo_connection_t connection, lumo_object_t message) {
    connection_core* core = core_of(connection);
    if (core == nullptr) return;
    lumo::detail::message_origin target;
    if (lumo::detail::dictionary_get_reply_target(message, &target)) {
        if (target.connection != connection) {
            lumo_log_warning("dropping a reply sent on %s: its request came on another connection",
                             core->label());
            return;
        }
        core->send(message, lumo::service::outgoing_frame::reply(target.serial));
        return;
    }
    core->send(message, lumo::service::outgoing_frame::message());
}

void lumo_connection_set_disconnect_handler(lumo_connection_t connection, const lumo_event_handler_t& handler) {
    if (connection_core* core = core_of(connection)) core->set_disconnect_handler(handler);
}

// An empty handler clears the slot, and after a cancel the core ignores the new one.
void lumo_connection_set_message_handler(lumo_connection_t connection, const lumo_handler_t& handler) {
    if (connection_core* core = core_of(connection)) core->set_message_handler(handler);
}

// The C forms: the two pointers make a closure that std::function keeps in
// place; a null function clears the handler, as an empty closure does.
void lumo_connection_set_disconnect_handler_f(lumo_connection_t connection, void* context,
                                              lumo_event_handler_f handler) {
    lumo_event_handler_t closure;
    if (handler != nullptr) closure = [context, handler] { handler(context); };
    lumo_connection_set_disconnect_handler(connection, closure);
}

void lumo_connection_set_message_handler_f(lumo_connection_t connection, void* context, lumo_handler_f handler) {
    lumo_handler_t closure;
    if (handler != nullptr) closure = [context, handler](lumo_object_t message) { handler(context, message); };
    lumo_connection_set_message_handler(connection, closure);
}

// The core gives up its handlers during this call, but off the loop's thread the socket closes
// later, in a posted step.
void lumo_connection_cancel(lumo_connection_t connection) {
    if (connection_core* core = core_of(connection)) core->cancel();
}

uint32_t lumo_connection_get_peer_uid(lumo_connection_t connection) {
    connection_core* core = core_of(connection);
    // Not 0, which is root's uid and would make a missing connection look privileged.
    return core != nullptr ? core->peer().uid : UINT32_MAX;
}

int32_t lumo_connection_get_peer_pid(lumo_connection_t connection) {
    connection_core* core = core_of(connection);
    return core != nullptr ? core->peer().pid : 0;
}
