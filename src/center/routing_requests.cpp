// SPDX-License-Identifier: Apache-2.0
// Routing requests: in general, or for one message in one chat.
#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/agent_reply_handler.h"
#include "center/log_patterns.h"
#include "center/send_request.h"
#include "protocol/agent_request.h"

using velk::center::log_event;

void VelkMessageServicesCenter::requestRoutingWithCompletion(const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, "MessageServices received request for routing");
    _requestRoutingWithGUID(nullptr, nullptr, 0, completionBlock);
}

void VelkMessageServicesCenter::requestRoutingForMessageGuid(const char* guid, const char* inChat, uint32_t error,
                                                             const VelkMessageServicesCompletion& completionBlock) {
    // The chat GUID is sent but not logged.
    log_event(0, "MessageServices received request for routing for guid:%@  error:%d", guid, error);
    _requestRoutingWithGUID(guid, inChat, error, completionBlock);
}

void VelkMessageServicesCenter::_requestRoutingWithGUID(const char* guid, const char* chatGUID, uint32_t error,
                                                        const VelkMessageServicesCompletion& handler) {
    if (!velk::center::connect_or_fail(*this, handler)) return;
    const lumo_object_t request = velk::protocol::make_route_request(guid, chatGUID, error);
    velk::center::send_request(_connection, request, velk::center::make_routing_reply_handler(handler));
}
