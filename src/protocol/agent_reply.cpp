// SPDX-License-Identifier: Apache-2.0
#include "protocol/agent_reply.h"

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "orv/OrvFoundation.h"

namespace velk::protocol {

reply_kind classify_reply(lumo_object_t reply) {
    const lumo_type_t type = lumo_get_type(reply);
    if (type == LUMO_TYPE_ERROR) return reply_kind::error;
    if (type == LUMO_TYPE_DICTIONARY) return reply_kind::dictionary;
    return reply_kind::other;
}

agent_answer read_answer(lumo_object_t reply, const char* dictionary_key) {
    agent_answer answer{};
    answer.dictionary = OrvGetLumoDictionaryFromDictionary(reply, dictionary_key);
    answer.callback_interval = OrvGetLumoIntFromDictionary(reply, VelkMessageServicesCallbackIntervalKey);
    return answer;
}

const char* read_error_description(lumo_object_t reply) {
    return lumo_dictionary_get_string(reply, LUMO_ERROR_KEY_DESCRIPTION);
}

}  // namespace velk::protocol
