// SPDX-License-Identifier: Apache-2.0
#include "protocol/agent_request.h"

#include "orv/OrvFoundation.h"
#include "protocol/agent_vocabulary.h"

namespace velk::protocol {
namespace {

// A new, empty dictionary with "command" set to `command`: every request
// starts so.
lumo_object_t make_command(const char* command) {
    lumo_object_t request = lumo_dictionary_create(nullptr, nullptr, 0);
    OrvInsertStringsToLumoDictionary(request, kCommandKey, command, nullptr);
    return request;
}

// Only a null text leaves its entry out.
void insert_text_if_given(lumo_object_t request, const char* key, const char* text) {
    if (text != nullptr) OrvInsertStringsToLumoDictionary(request, key, text, nullptr);
}

}  // namespace

lumo_object_t make_route_request(const char* guid, const char* chatGUID, uint32_t error) {
    lumo_object_t request = make_command(kRouteCommand);
    // Handed over as the 32-bit value itself: the insert operation accepts
    // nothing wider, so the caller cannot sign-extend it by mistake.
    OrvInsertIntsToLumoDictionary(request, kErrorKey, error, nullptr);
    insert_text_if_given(request, kGuidKey, guid);
    insert_text_if_given(request, kChatGuidKey, chatGUID);
    return request;
}

lumo_object_t make_expire_request(const char* guid) {
    lumo_object_t request = make_command(kExpireCommand);
    insert_text_if_given(request, kGuidKey, guid);
    return request;
}

lumo_object_t make_status_request() { return make_command(kStatusCommand); }

lumo_object_t make_activity_status_request() {
    lumo_object_t request = make_command(kStatusCommand);
    OrvInsertIntsToLumoDictionary(request, kStatusActivityKey, 1, nullptr);
    return request;
}

lumo_object_t make_monitor_request() { return make_command(kMonitorCommand); }

}  // namespace velk::protocol
