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

namespace {

// The center's log lines, at the points the reader tells of.
class logging_observer final : public protocol::reply_observer {
public:
    explicit logging_observer(const reply_texts& texts) : texts_(texts) {}
    void answer_arrived(lumo_object_t reply) const override { log_reply_description(reply); }
    void answer_read(const protocol::agent_answer& answer) const override {
        log_event(0, texts_.answer_received, answer.callback_interval, answer.dictionary);
    }
    void failure_read(protocol::reply_kind kind, const char* description) const override {
        log_warning(kind == protocol::reply_kind::error ? texts_.error_received : texts_.error_reply_type,
                    description);
    }

private:
    const reply_texts& texts_;
};

}  // namespace

void handle_agent_reply(const reply_texts& texts, lumo_object_t reply, const request_completion& completion) noexcept {
    // Which error it was is asked only when someone listens: the plain
    // completion hears (null, 0.0) whatever it was.
    const protocol::reply_reading how{texts.dictionary_key, completion.wants_outcome()};
    completion.report(protocol::read_reply(reply, how, logging_observer(texts)));
}

namespace {

// The closure handed to the send: the completion alone, the texts reached
// as static data through the type, so that it fits the platform's callback
// and is built there in place.
template <const reply_texts& Texts>
struct reply_closure {
    request_completion completion;
    void operator()(lumo_object_t reply) const { handle_agent_reply(Texts, reply, completion); }
};
static_assert(sizeof(reply_closure<kRoutingReplyTexts>) <= lumo_reply_callback::kInlineBytes);
static_assert(lumo_reply_callback::kept_in_place<reply_closure<kRoutingReplyTexts>>);

}  // namespace

lumo_reply_callback make_routing_reply_handler(request_completion&& completion) {
    return lumo_reply_callback(std::in_place_type<reply_closure<kRoutingReplyTexts>>, std::move(completion));
}

lumo_reply_callback make_expire_state_reply_handler(request_completion&& completion) {
    return lumo_reply_callback(std::in_place_type<reply_closure<kExpireStateReplyTexts>>, std::move(completion));
}

}  // namespace velk::center
