// SPDX-License-Identifier: Apache-2.0
// Reading the agent's replies: the one reader that the center (routing and
// expire-state replies) and velkctl (status replies) turn a reply into the
// result a caller hears with.
#pragma once

#include <cstdint>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo.h"

namespace velk::protocol {

enum class reply_kind { error, dictionary, other };

// The reply's kind, from one lumo_get_type: compared with the error type
// first, then with the dictionary type.
reply_kind classify_reply(lumo_object_t reply);

// What a dictionary reply answers: the dictionary under the request kind's key
// (borrowed from the reply; null when missing) and the callback interval (0
// when missing). Neither is tested: a dictionary reply is always an answer.
struct agent_answer {
    lumo_object_t dictionary;
    int64_t callback_interval;
};
// Reads the dictionary first, then the interval. A null key reads the reply
// itself as the dictionary (a status reply is its own answer).
agent_answer read_answer(lumo_object_t reply, const char* dictionary_key);

// Which outcome an error stands for: the platform's well-known errors (a
// lost connection, a cancel, a timeout) and its coded ones (refused at
// admission, not sent) each their own, any other error errorReply. The
// library's VelkMessageServicesOutcomeOfError answers with this.
VelkMessageServicesOutcome outcome_of_error(lumo_object_t error);

// The text under the platform's error-description key (borrowed), or null.
// Asked of errors and of replies of any other kind; never fails.
const char* read_error_description(lumo_object_t reply);

// How a reply is to be read.
struct reply_reading {
    // Where an answer's dictionary stands; null: the reply is the answer.
    const char* dictionary_key;
    // Whether to ask which well-known error an error reply is
    // (outcome_of_error); else every error is errorReply.
    bool wants_outcome;
};

// Told what the reader found at the points where the center logs, so that
// its log lines fall between the same platform calls as ever. Each does
// nothing unless overridden; called on the reader's thread, before it
// returns.
class reply_observer {
public:
    virtual ~reply_observer() = default;
    // A dictionary reply, before anything is read from it.
    virtual void answer_arrived(lumo_object_t /*reply*/) const {}
    // The answer as read (its dictionary borrowed from the reply).
    virtual void answer_read(const agent_answer& /*answer*/) const {}
    // An error or a reply of any other kind, with its description (borrowed,
    // may be null), before the kind of error is asked.
    virtual void failure_read(reply_kind /*kind*/, const char* /*description*/) const {}
};

// One reply as the result a completion hears: an answer gives `answered`
// with its dictionary, or `answeredWithoutDictionary` when it has none, and
// the interval as a double; an error gives its outcome, an other kind
// `unexpectedReply`, both with no dictionary, 0.0 and the reply's
// description. The reply and everything borrowed from it stay valid as long
// as the caller keeps the reply. Takes no reference; never fails.
VelkMessageServicesResult read_reply(lumo_object_t reply, const reply_reading& how,
                                     const reply_observer& observer = reply_observer{});

}  // namespace velk::protocol
