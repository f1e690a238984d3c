// SPDX-License-Identifier: Apache-2.0
// The sending calls of lumo/lumo_encoded.h and service/body_send.h, and the
// encoded values that need the settings in force.
#include <string>
#include <utility>

#include "codec/encoded_value.h"
#include "lumo/lumo_encoded.h"
#include "lumo/lumo_settings.h"
#include "object/object_internal.h"
#include "service/body_send.h"
#include "service/connection_object.h"
#include "service/deliver.h"
#include "service/outgoing_body.h"

using lumo::service::connection_core;
using lumo::service::core_of;
using lumo::service::outgoing_body;

namespace {

outgoing_body outgoing_of(const lumo_body* body) {
    outgoing_body out;
    out.refused = lumo::wire::refusal{lumo_body_refusal(body)};
    if (out.refused) return out;
    out.data = body->bytes.data();
    out.size = body->bytes.size();
    out.levels = body->deepest;
    return out;
}

}  // namespace

// The limits are those in force at this call, while a connection keeps the ones it was made with,
// so after a settings reload the two can differ.
lumo_object_t lumo_encoded_value_create(lumo_object_t value, std::string* why) {
    const lumo_settings& settings = lumo_settings_get();
    return lumo::wire::make_encoded_value(value, settings.max_depth, settings.max_frame_bytes, why);
}

void lumo_connection_send_body_with_reply(lumo_connection_t connection, const lumo_body* body, lumo_queue_t queue,
                                          lumo_reply_callback&& handler) {
    connection_core* core = core_of(connection);
    if (core == nullptr) {
        lumo::service::fail_without_connection(queue, std::move(handler));
        return;
    }
    core->send_body(outgoing_of(body), lumo::service::outgoing_frame::request(queue, std::move(handler)));
}

void lumo_connection_send_body(lumo_connection_t connection, const lumo_body* body) {
    if (connection_core* core = core_of(connection)) core->send_body(outgoing_of(body), lumo::service::outgoing_frame::message());
}

bool lumo_message_expects_reply(lumo_object_t message) {
    lumo::detail::message_origin origin;
    return lumo::detail::dictionary_get_origin(message, &origin) && origin.wants_reply && origin.connection != nullptr;
}

bool lumo_connection_send_encoded_reply(lumo_object_t request, lumo_object_t encoded_reply) {
    lumo::detail::message_origin origin;
    if (!lumo::detail::dictionary_get_origin(request, &origin) || !origin.wants_reply) return false;
    const lumo::wire::encoded_object* encoded = lumo::wire::as_encoded(encoded_reply);
    if (encoded == nullptr || !encoded->is_map) return false;
    connection_core* core = core_of(origin.connection);
    if (core == nullptr) return false;
    outgoing_body body;
    body.data = encoded->bytes.data();
    body.size = encoded->bytes.size();
    body.levels = encoded->levels;
    core->send_body(body, lumo::service::outgoing_frame::reply(origin.serial));
    return true;
}
