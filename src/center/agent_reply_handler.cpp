// SPDX-License-Identifier: Apache-2.0
#include "center/agent_reply_handler.h"

#include <utility>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "center/log_patterns.h"
#include "protocol/agent_reply.h"

namespace velk::center {

const reply_texts kRoutingReplyTexts{
    "Error received in message routing reply handler: %s",
    "Error reply type in message routing reply handler: %s",
    "Received routing reply (callbackInterval:%lld): %@",
    VelkMessageServicesRoutingDictionaryKey,
};

const reply_texts kExpireStateReplyTexts{
    "Error received in message expire state reply handler: %s",
    "Error reply type in message expire state reply handler: %s",
    "Received expire state reply (callbackInterval:%lld): %@",
    VelkMessageServicesExpireStateDictionaryKey,
};

void handle_agent_reply(const reply_texts& texts, lumo_object_t reply, const request_completion& completion) noexcept {
    using protocol::reply_kind;
    const reply_kind kind = protocol::classify_reply(reply);
    if (kind == reply_kind::dictionary) {
        log_reply_description(reply);
        const protocol::agent_answer answer = protocol::read_answer(reply, texts.dictionary_key);
        log_event(0, texts.answer_received, answer.callback_interval, answer.dictionary);
        completion.report(VelkMessageServicesResult{
            answer.dictionary != nullptr ? VelkMessageServicesOutcome::answered
                                         : VelkMessageServicesOutcome::answeredWithoutDictionary,
            answer.dictionary, static_cast<double>(answer.callback_interval), nullptr, reply});
        return;
    }
    const char* warning = kind == reply_kind::error ? texts.error_received : texts.error_reply_type;
    const char* description = protocol::read_error_description(reply);
    log_warning(warning, description);
    // Which error it was is asked only when someone listens: the plain
    // completion hears (null, 0.0) whatever it was.
    VelkMessageServicesOutcome outcome = VelkMessageServicesOutcome::unexpectedReply;
    if (kind == reply_kind::error) {
        outcome = completion.wants_outcome() ? VelkMessageServicesOutcomeOfError(reply)
                                             : VelkMessageServicesOutcome::errorReply;
    }
    completion.report(VelkMessageServicesResult{outcome, nullptr, 0.0, description, reply});
}

// The texts are static data, reached without being captured.
lumo_handler_t make_routing_reply_handler(request_completion completion) {
    return [completion = std::move(completion)](lumo_object_t reply) {
        handle_agent_reply(kRoutingReplyTexts, reply, completion);
    };
}

lumo_handler_t make_expire_state_reply_handler(request_completion completion) {
    return [completion = std::move(completion)](lumo_object_t reply) {
        handle_agent_reply(kExpireStateReplyTexts, reply, completion);
    };
}

}  // namespace velk::center
