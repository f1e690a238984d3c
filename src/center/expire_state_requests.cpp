// SPDX-License-Identifier: Apache-2.0
// Expire-state requests: in general, or for one message.
#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/log_patterns.h"
#include "center/send_request.h"

using velk::center::log_event;

namespace {
// Starts expire-state requests, writing the log event before the request is handed to
// request_expire_state. A null guid stands for a request in general, any other for one message.
// The plain forms go through _requestExpireStateWithGUID, while the outcome forms call
// request_expire_state themselves; both end in that same function with the same arguments but for
// the completion.
const char* const kExpireStateInGeneral = "MessageServices received request for expire state";
// One blank after "guid:", unlike the routing text.
const char* const kExpireStateForMessage = "MessageServices received request for expire state for guid: %@";
}  // namespace

void VelkMessageServicesCenter::requestExpireStateWithCompletion(const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, kExpireStateInGeneral);
    _requestExpireStateWithGUID(nullptr, completionBlock);
}

// A null guid is not rejected: it is passed on just as the general request passes it, so only the
// log text tells the two apart.
void VelkMessageServicesCenter::requestExpireStateForMessageGuid(const char* guid,
                                                                 const VelkMessageServicesCompletion& completionBlock) {
    log_event(0, kExpireStateForMessage, guid);
    _requestExpireStateWithGUID(guid, completionBlock);
}

void VelkMessageServicesCenter::requestExpireStateWithOutcome(
    const VelkMessageServicesOutcomeCompletion& outcomeBlock) {
    log_event(0, kExpireStateInGeneral);
    // Called directly because _requestExpireStateWithGUID takes only the plain completion type.
    velk::center::request_expire_state(*this, nullptr, outcomeBlock);
}

void VelkMessageServicesCenter::requestExpireStateForMessageGuidWithOutcome(
    const char* guid, const VelkMessageServicesOutcomeCompletion& outcomeBlock) {
    log_event(0, kExpireStateForMessage, guid);
    velk::center::request_expire_state(*this, guid, outcomeBlock);
}

void VelkMessageServicesCenter::_requestExpireStateWithGUID(const char* guid,
                                                            const VelkMessageServicesCompletion& handler) {
    velk::center::request_expire_state(*this, guid, handler);
}
