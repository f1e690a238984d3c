// SPDX-License-Identifier: Apache-2.0
#include "policy.h"

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "protocol/agent_vocabulary.h"

namespace velk::agent {

using namespace velk::protocol;

const char* command_word(agent_command command) {
    switch (command) {
        case agent_command::route: return kRouteCommand;
        case agent_command::expire: return kExpireCommand;
        case agent_command::status: return kStatusCommand;
    }
    return kStatusCommand;
}

std::optional<agent_command> command_from_word(std::string_view word) {
    for (agent_command command : {agent_command::route, agent_command::expire, agent_command::status}) {
        if (word == command_word(command)) return command;
    }
    return std::nullopt;
}

std::string quoted_words(std::initializer_list<const char*> words) {
    std::string out;
    size_t index = 0;
    for (const char* word : words) {
        if (index > 0) out += index + 1 == words.size() ? " or " : ", ";
        out += std::string("\"") + word + "\"";
        ++index;
    }
    return out;
}

std::string expected_command_words() { return quoted_words({kRouteCommand, kExpireCommand, kStatusCommand}); }

void write_answer(lumo_object_t reply, agent_command command, const policy_answer& answer) {
    const char* key = command == agent_command::route ? VelkMessageServicesRoutingDictionaryKey
                                                      : VelkMessageServicesExpireStateDictionaryKey;
    if (answer.dictionary) lumo_dictionary_set_value(reply, key, answer.dictionary.get());
    lumo_dictionary_set_int64(reply, VelkMessageServicesCallbackIntervalKey, answer.callback_interval);
}

namespace {
const policy_answer* find(const answers_by_guid& answers, const char* key) {
    if (key == nullptr) return nullptr;
    auto found = answers.find(std::string_view(key));
    return found == answers.end() ? nullptr : &found->second;
}
}  // namespace

const policy_answer& match_answer(const policy& policy, agent_command command, const char* guid,
                                  const char* chat_guid) {
    const command_policy& answers = policy.for_command(command);
    if (const policy_answer* by_message = find(answers.by_message, guid)) return *by_message;
    if (command == agent_command::route) {
        if (const policy_answer* by_chat = find(answers.by_chat, chat_guid)) return *by_chat;
    }
    return answers.fallback;
}

}  // namespace velk::agent
