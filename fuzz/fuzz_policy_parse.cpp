// SPDX-License-Identifier: Apache-2.0
// Fuzzes the agent's policy parser: any text is either refused with an error
// that names the source and a line within the text, or accepted as a policy
// that (written out again as a policy file) parses to the same policy, and
// whose answers match the GUIDs they were written under. Sanitizers catch
// the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumo_json/lumo_json.h"
#include "policy.h"
#include "policy_parser.h"
#include "request_answer.h"

using namespace velk::agent;
using velk::json;
using velk::lumo_to_json;

namespace {

const std::string source = "fuzz.json";

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_policy_parse: %s: %s\n", what, detail.c_str());
    std::abort();
}

json answer_json(const policy_answer& answer) {
    return {{"dictionary", answer.dictionary ? lumo_to_json(answer.dictionary.get()) : json(nullptr)},
            {"callbackInterval", answer.callback_interval}};
}

json by_guid_json(const answers_by_guid& answers) {
    json object = json::object();
    for (const auto& [guid, answer] : answers) object[guid] = answer_json(answer);
    return object;
}

// The policy written out as a policy file.
json policy_json(const policy& parsed) {
    json out = json::object();
    for (velk::protocol::command command : {velk::protocol::command::route, velk::protocol::command::expire}) {
        const command_policy& answers = parsed.for_command(command);
        json section = json::object();
        section["default"] = answer_json(answers.fallback);
        if (command == velk::protocol::command::route && !answers.by_chat.empty()) section["chats"] = by_guid_json(answers.by_chat);
        if (!answers.by_message.empty()) section["messages"] = by_guid_json(answers.by_message);
        out[command_word(command)] = section;
    }
    return out;
}

// "fuzz.json:LINE:..." or "fuzz.json: ..." (no line known).
void check_refusal(std::string_view text, const std::string& error) {
    if (error.rfind(source + ":", 0) != 0) fail("error does not name the source", error);
    const size_t digits_at = source.size() + 1;
    size_t end = digits_at;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
    if (end == digits_at) return;
    if (end - digits_at > 19) fail("line number out of range", error);
    const unsigned long long line = std::stoull(error.substr(digits_at, end - digits_at));
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (line == 0 || line > lines) fail("error names a line outside the text", error);
}

void check_matching(const policy& parsed) {
    for (velk::protocol::command command : {velk::protocol::command::route, velk::protocol::command::expire}) {
        const command_policy& answers = parsed.for_command(command);
        if (&match_answer(parsed, command, nullptr, nullptr) != &answers.fallback) {
            fail("a request without GUIDs does not get the default", command_word(command));
        }
        for (const auto& [guid, answer] : answers.by_message) {
            if (&match_answer(parsed, command, guid.c_str(), nullptr) != &answer) fail("message GUID not matched", guid);
        }
        for (const auto& [chat, answer] : answers.by_chat) {
            if (&match_answer(parsed, command, nullptr, chat.c_str()) != &answer) fail("chat GUID not matched", chat);
        }
    }
}

// Answers the default route request once, as the agent would.
void check_answering(const policy& parsed) {
    lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_string(request.get(), "command", "route");
    lumo_ref reply = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    // A route request never asks for the status, so no writer is given.
    request_outcome outcome = answer_request(parsed, status_writer(), request.get(), reply.get());
    if (outcome.answer != &parsed.route.fallback) fail("the default route request is not answered", outcome.problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto parsed = parse_policy(text, source, error);
    if (!parsed) {
        check_refusal(text, error);
        return 0;
    }
    check_matching(*parsed);
    check_answering(*parsed);
    const json written = policy_json(*parsed);
    const std::string again_text = written.dump(2);
    auto again = parse_policy(again_text, source, error);
    if (!again) fail("the policy written out again is refused", error + "\n" + again_text);
    if (policy_json(*again) != written) fail("the policy changes when written out and parsed again", again_text);
    return 0;
}
