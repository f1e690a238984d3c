// SPDX-License-Identifier: Apache-2.0
#include "policy.h"

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "protocol/agent_vocabulary.h"

namespace velk::agent {

using namespace velk::protocol;

const char* command_word(agent_command command) {
    return command == agent_command::route ? kRouteCommand : kExpireCommand;
}

std::optional<agent_command> command_from_word(const std::string& word) {
    if (word == kRouteCommand) return agent_command::route;
    if (word == kExpireCommand) return agent_command::expire;
    return std::nullopt;
}

std::string expected_command_words() {
    return std::string("\"") + kRouteCommand + "\" or \"" + kExpireCommand + "\"";
}

void write_answer(lumo_object_t reply, agent_command command, const policy_answer& answer) {
    const char* key = command == agent_command::route ? VelkMessageServicesRoutingDictionaryKey
                                                      : VelkMessageServicesExpireStateDictionaryKey;
    if (answer.dictionary) lumo_dictionary_set_value(reply, key, answer.dictionary.get());
    lumo_dictionary_set_int64(reply, VelkMessageServicesCallbackIntervalKey, answer.callback_interval);
}

namespace {
const policy_answer* find(const std::map<std::string, policy_answer>& answers, const char* key) {
    if (key == nullptr) return nullptr;
    auto found = answers.find(key);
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
