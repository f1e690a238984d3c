// SPDX-License-Identifier: Apache-2.0
// Reading the agent's replies.
#pragma once

#include <cstdint>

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
// Reads the dictionary first, then the interval.
agent_answer read_answer(lumo_object_t reply, const char* dictionary_key);

// The text under the platform's error-description key (borrowed), or null.
// Asked of errors and of replies of any other kind; never fails.
const char* read_error_description(lumo_object_t reply);

}  // namespace velk::protocol
