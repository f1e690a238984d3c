// SPDX-License-Identifier: Apache-2.0
// Routing requests: in general, or for one message in one chat.
#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/log_patterns.h"
#include "center/send_request.h"

using velk::center::log_event;

namespace {
// Starts routing requests, writing the log event before the request is handed to request_routing.
// A request in general is expressed as null GUIDs and error 0, so there is no separate path for
// it. The plain forms go through _requestRoutingWithGUID, while the outcome forms call
// request_routing themselves; the two differ only in the completion they pass.
const char* const kRoutingInGeneral = "MessageServices received request for routing";
// The chat GUID is sent but not logged.
const char* const kRoutingForMessage = "MessageServices received request for routing for guid:%@  error:%d";
}  // namespace

void VelkMessageServicesCenter::requestRoutingWithCompletion(const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, kRoutingInGeneral);
    _requestRoutingWithGUID(nullptr, nullptr, 0, completionBlock);
}

// Nothing is checked here: null GUIDs with error 0 give the same call as the general request, and
// only the log text differs.
void VelkMessageServicesCenter::requestRoutingForMessageGuid(const char* guid, const char* inChat, uint32_t error,
                                                             const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, kRoutingForMessage, guid, error);
    _requestRoutingWithGUID(guid, inChat, error, completionBlock);
}

void VelkMessageServicesCenter::requestRoutingWithOutcome(const VelkMessageServicesOutcomeCompletion& outcomeBlock) {
    log_event(0, kRoutingInGeneral);
    // Goes past _requestRoutingWithGUID, whose handler parameter is the plain completion type and
    // cannot carry an outcome.
    velk::center::request_routing(*this, nullptr, nullptr, 0, outcomeBlock);
}

void VelkMessageServicesCenter::requestRoutingForMessageGuidWithOutcome(
    const char* guid, const char* inChat, uint32_t error, const VelkMessageServicesOutcomeCompletion& outcomeBlock) {
    log_event(0, kRoutingForMessage, guid, error);
    velk::center::request_routing(*this, guid, inChat, error, outcomeBlock);
}

// The common step of both plain forms. It logs nothing, so a caller that comes straight here must
// write its own event.
void VelkMessageServicesCenter::_requestRoutingWithGUID(const char* guid, const char* chatGUID, uint32_t error,
                                                        const VelkMessageServicesCompletion& handler) {
    velk::center::request_routing(*this, guid, chatGUID, error, handler);
}
