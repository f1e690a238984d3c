// SPDX-License-Identifier: Apache-2.0
#include "center/send_request.h"

#include <string>
#include <utility>

#include "center/agent_reply_handler.h"
#include "center/log_patterns.h"
#include "protocol/agent_reach.h"
#include "protocol/agent_request.h"

namespace velk::center {

bool connect_or_fail(VelkMessageServicesCenter& center, const request_completion& completion) {
    // True also for a connection made earlier and not tested here, so a lost agent may show only
    // later, as an error given to the reply handler.
    if (center._connect()) return true;
    log_warning("Unable to connect to message services agent");
    // Why, as the platform saw it, only for callers who listen (the plain
    // forms ask the platform nothing more).
    const protocol::agent_unreached why =
        completion.wants_outcome() ? protocol::why_agent_unreached() : protocol::agent_unreached{};
    // The caller's callback runs inside this call, so it may start a new request before the failed
    // one has returned.
    completion.report(why.result());
    return false;
}

void send_request(lumo_connection_t connection, lumo_object_t request, lumo_reply_callback&& reply_handler) {
    lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(), std::move(reply_handler));
    // Must follow the send, which still needs the object; the callers do not touch the request
    // afterwards.
    lumo_release(request);
}

void request_routing(VelkMessageServicesCenter& center, const char* guid, const char* chatGUID, uint32_t error,
                     request_completion&& completion) {
    // Borrows the completion, which is moved from only after this succeeds, so a failed connect
    // still has a callback to report to.
    if (!connect_or_fail(center, completion)) return;
    const lumo_object_t request = protocol::make_route_request(guid, chatGUID, error);
    send_request(center.connection(), request, make_routing_reply_handler(std::move(completion)));
}

void request_expire_state(VelkMessageServicesCenter& center, const char* guid, request_completion&& completion) {
    if (!connect_or_fail(center, completion)) return;
    // Built only once connected, so the early return above has no request to release.
    const lumo_object_t request = protocol::make_expire_request(guid);
    send_request(center.connection(), request, make_expire_state_reply_handler(std::move(completion)));
}

}  // namespace velk::center
