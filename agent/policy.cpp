// SPDX-License-Identifier: Apache-2.0
#include "policy.h"

namespace velk::agent {

const char* command_word(agent_command command) { return command == agent_command::route ? "route" : "expire"; }

std::optional<agent_command> command_from_word(const std::string& word) {
    if (word == "route") return agent_command::route;
    if (word == "expire") return agent_command::expire;
    return std::nullopt;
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
