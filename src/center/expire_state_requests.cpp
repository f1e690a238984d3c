// SPDX-License-Identifier: Apache-2.0
// Expire-state requests: in general, or for one message.
#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/agent_reply_handler.h"
#include "center/log_patterns.h"
#include "center/send_request.h"
#include "protocol/agent_request.h"

using velk::center::log_event;

void VelkMessageServicesCenter::requestExpireStateWithCompletion(const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, "MessageServices received request for expire state");
    _requestExpireStateWithGUID(nullptr, completionBlock);
}

void VelkMessageServicesCenter::requestExpireStateForMessageGuid(const char* guid,
                                                                 const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, "MessageServices received request for expire state for guid: %@", guid);
    _requestExpireStateWithGUID(guid, completionBlock);
}

void VelkMessageServicesCenter::_requestExpireStateWithGUID(const char* guid,
                                                            const VelkMessageServicesCompletion& handler) {
    if (!velk::center::connect_or_fail(*this, handler)) return;
    const lumo_object_t request = velk::protocol::make_expire_request(guid);
    velk::center::send_request(_connection, request, velk::center::make_expire_state_reply_handler(handler));
}
