// SPDX-License-Identifier: Apache-2.0
#include "policy.h"

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "protocol/agent_vocabulary.h"

namespace velk::agent {

using namespace velk::protocol;

// Chooses the answer to a request from a policy and writes it into a reply. match_answer goes from
// the most specific entry to the default, and write_answer puts the chosen one under the command's
// published key. The word lists serve error texts: three words are joined by a comma and then
// "or", two by "or" alone.
std::string quoted_words(const std::vector<const char*>& words) {
    std::string out;
    for (size_t index = 0; index < words.size(); ++index) {
        if (index > 0) out += index + 1 == words.size() ? " or " : ", ";
        out += std::string("\"") + words[index] + "\"";
    }
    return out;
}

std::string expected_command_words() {
    std::vector<const char*> words;
    for (const protocol::command command : kCommands) words.push_back(command_word(command));
    return quoted_words(words);
}

void write_answer(lumo_object_t reply, protocol::command command, const policy_answer& answer) {
    const char* key = command == protocol::command::route ? VelkMessageServicesRoutingDictionaryKey
                                                      : VelkMessageServicesExpireStateDictionaryKey;
    if (answer.dictionary) lumo_dictionary_set_value(reply, key, answer.dictionary.get());
    // Written even when the answer has no dictionary, so a reply always has its interval.
    lumo_dictionary_set_int64(reply, VelkMessageServicesCallbackIntervalKey, answer.callback_interval);
}

namespace {
const policy_answer* find(const answers_by_guid& answers, const char* key) {
    // A string_view must not be made from a null pointer, so a missing GUID is settled first.
    if (key == nullptr) return nullptr;
    auto found = answers.find(std::string_view(key));
    return found == answers.end() ? nullptr : &found->second;
}
}  // namespace

// The reference points into `policy`, so the caller must keep that policy alive while using it.
const policy_answer& match_answer(const policy& policy, protocol::command command, const char* guid,
                                  const char* chat_guid) {
    const command_policy& answers = policy.for_command(command);
    if (const policy_answer* by_message = find(answers.by_message, guid)) return *by_message;
    if (command == protocol::command::route) {
        if (const policy_answer* by_chat = find(answers.by_chat, chat_guid)) return *by_chat;
    }
    return answers.fallback;
}

}  // namespace velk::agent
