// SPDX-License-Identifier: Apache-2.0
// The C entry points of velk_center.h: each is the shared center's outcome
// form, so that C callers and C++ callers go down one path.
#include "VelkMessageServices/velk_center.h"

#include "VelkMessageServices/VelkMessageServicesCenter.h"

namespace {

static_assert(sizeof(velk_outcome) == sizeof(VelkMessageServicesOutcome));

// The C caller's function and context as an outcome completion. The closure
// is two pointers, which std::function keeps in place and the request's
// reply handler copies in place: the C path adds no heap call to the C++
// one. A null `done` gives an empty completion, which is never called.
VelkMessageServicesOutcomeCompletion completion_of(void* context, velk_done_f done) {
    if (done == nullptr) return {};
    return [context, done](const VelkMessageServicesResult& result) {
        // Borrowed, as the C++ result is: valid for the call.
        const velk_result c_result{static_cast<velk_outcome>(result.outcome), result.dictionary,
                                   result.callbackInterval, result.errorDescription, result.reply};
        done(context, &c_result);
    };
}

VelkMessageServicesCenter& shared_center() { return *VelkMessageServicesCenter::sharedInstance(); }

}  // namespace

void velk_request_routing(void* context, velk_done_f done) {
    shared_center().requestRoutingWithOutcome(completion_of(context, done));
}

void velk_request_routing_for_message_guid(const char* message_guid, const char* chat_guid, uint32_t error,
                                           void* context, velk_done_f done) {
    shared_center().requestRoutingForMessageGuidWithOutcome(message_guid, chat_guid, error,
                                                            completion_of(context, done));
}

void velk_request_expire_state(void* context, velk_done_f done) {
    shared_center().requestExpireStateWithOutcome(completion_of(context, done));
}

void velk_request_expire_state_for_message_guid(const char* message_guid, void* context, velk_done_f done) {
    shared_center().requestExpireStateForMessageGuidWithOutcome(message_guid, completion_of(context, done));
}

void velk_disconnect(void) { shared_center()._disconnect(); }

const char* velk_outcome_name(velk_outcome outcome) {
    return VelkMessageServicesOutcomeName(static_cast<VelkMessageServicesOutcome>(outcome));
}
