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

// The texts are static data, reached without being captured: the closure is
// the completion alone, which the platform keeps in place.
static_assert(sizeof(request_completion) <= lumo_reply_callback::kInlineBytes);
lumo_reply_callback make_routing_reply_handler(request_completion completion) {
    return lumo_reply_callback([completion = std::move(completion)](lumo_object_t reply) {
        handle_agent_reply(kRoutingReplyTexts, reply, completion);
    });
}

lumo_reply_callback make_expire_state_reply_handler(request_completion completion) {
    return lumo_reply_callback([completion = std::move(completion)](lumo_object_t reply) {
        handle_agent_reply(kExpireStateReplyTexts, reply, completion);
    });
}

}  // namespace velk::center
