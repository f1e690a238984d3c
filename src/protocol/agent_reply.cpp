// SPDX-License-Identifier: Apache-2.0
#include "protocol/agent_reply.h"

#include <cstring>

#include "orv/OrvFoundation.h"
#include "protocol/agent_vocabulary.h"

namespace velk::protocol {

// Sorts a reply by its type and turns it into one VelkMessageServicesResult. read_reply drives the
// rest: a dictionary goes through read_answer, anything else through read_error_description and,
// for errors when the caller wants it, outcome_of_error. The observer is told between those steps,
// and the result's pointers borrow from the reply.
reply_kind classify_reply(lumo_object_t reply) {
    const lumo_type_t type = lumo_get_type(reply);
    if (type == LUMO_TYPE_ERROR) return reply_kind::error;
    if (type == LUMO_TYPE_DICTIONARY) return reply_kind::dictionary;
    return reply_kind::other;
}

agent_answer read_answer(lumo_object_t reply, const char* dictionary_key) {
    agent_answer answer{};
    answer.dictionary =
        dictionary_key != nullptr ? OrvGetLumoDictionaryFromDictionary(reply, dictionary_key) : reply;
    answer.callback_interval = OrvGetLumoIntFromDictionary(reply, kCallbackIntervalKey);
    return answer;
}

VelkMessageServicesOutcome outcome_of_error(lumo_object_t error) {
    // Compared by handle, not by content: another error object with the same text falls through to
    // the code check.
    if (error == lumo_error_connection_interrupted()) return VelkMessageServicesOutcome::agentWentAway;
    if (error == lumo_error_connection_invalid()) return VelkMessageServicesOutcome::disconnectedByCaller;
    if (error == lumo_error_timed_out()) return VelkMessageServicesOutcome::timedOut;
    // Codes are texts; the platform's constants name them.
    if (const char* code = lumo_error_get_code(error)) {
        // strcmp needs a non-null text, hence the test above; an error without a code ends as
        // errorReply.
        if (std::strcmp(code, LUMO_ERROR_CODE_REFUSED) == 0) return VelkMessageServicesOutcome::agentRefused;
        if (std::strcmp(code, LUMO_ERROR_CODE_NOT_SENT) == 0) return VelkMessageServicesOutcome::notSent;
    }
    return VelkMessageServicesOutcome::errorReply;
}

const char* read_error_description(lumo_object_t reply) {
    return lumo_dictionary_get_string(reply, LUMO_ERROR_KEY_DESCRIPTION);
}

VelkMessageServicesResult read_reply(lumo_object_t reply, const reply_reading& how, const reply_observer& observer) {
    const reply_kind kind = classify_reply(reply);
    if (kind == reply_kind::dictionary) {
        observer.answer_arrived(reply);
        const agent_answer answer = read_answer(reply, how.dictionary_key);
        observer.answer_read(answer);
        // A missing dictionary does not discard the interval: a reply holding only the interval 30
        // gives answeredWithoutDictionary, null and 30.0.
        return VelkMessageServicesResult{answer.dictionary != nullptr
                                             ? VelkMessageServicesOutcome::answered
                                             : VelkMessageServicesOutcome::answeredWithoutDictionary,
                                         answer.dictionary, static_cast<double>(answer.callback_interval), nullptr,
                                         reply};
    }
    const char* description = read_error_description(reply);
    observer.failure_read(kind, description);
    // Stays as it is for a reply that is neither dictionary nor error, whatever wants_outcome
    // says.
    VelkMessageServicesOutcome outcome = VelkMessageServicesOutcome::unexpectedReply;
    if (kind == reply_kind::error) {
        // With wants_outcome false even a timeout becomes errorReply; the description is the same
        // either way.
        outcome = how.wants_outcome ? outcome_of_error(reply) : VelkMessageServicesOutcome::errorReply;
    }
    return VelkMessageServicesResult{outcome, nullptr, 0.0, description, reply};
}

}  // namespace velk::protocol
