// SPDX-License-Identifier: Apache-2.0
// The reply handlers of the two request kinds: one implementation, told apart
// only by their texts and the key of the dictionary that they read.
#pragma once

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "center/request_completion.h"
#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"

namespace velk::center {

struct reply_texts {
    const char* error_received;    // warning for a Lumo error, "%s" its description
    const char* error_reply_type;  // warning for any other kind, "%s" likewise
    const char* answer_received;   // event for an answer, "%lld" interval, "%@" dictionary
    const char* dictionary_key;    // where the answer's dictionary stands
};

extern const reply_texts kRoutingReplyTexts;
extern const reply_texts kExpireStateReplyTexts;

// Turns one reply into one report to `completion`: an answer gives the
// dictionary read from it (borrowed from the reply, valid until the callback
// returns; `answered` when present, `answeredWithoutDictionary` when not) and
// its interval as a double; an error or a reply of any other kind gives
// (null, 0.0) next to a warning. The log lines and platform calls are the same
// for both forms of completion, except that an outcome completion given an
// error also has the protocol's outcome_of_error ask for the well-known errors. Takes no
// reference to the reply and never touches a center. A completion callback
// that throws ends the process here rather than unwinding through the
// platform's queue.
void handle_agent_reply(const reply_texts& texts, lumo_object_t reply, const request_completion& completion) noexcept;

// The closures handed to the send. Each captures only its own copy of the
// completion, runs on the main queue once the platform delivers the reply
// (never before the send returns), and receives a Lumo error in place of a
// reply when the connection is lost or cancelled first or the reply timeout
// passes.
// Kept in place by the platform for the request (the completion's two
// callbacks fit a lumo_reply_callback): no heap call per request. The
// completion is moved into the callback's own storage, where the closure is
// made: nothing is copied, and the callback is returned as it was made.
lumo_reply_callback make_routing_reply_handler(request_completion&& completion);
lumo_reply_callback make_expire_state_reply_handler(request_completion&& completion);

}  // namespace velk::center
