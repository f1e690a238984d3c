// SPDX-License-Identifier: Apache-2.0
#include "policy_parser.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "json_locator.h"
#include "lumo/lumo_encoded.h"
#include "lumo/lumo_settings.h"
#include "protocol/agent_vocabulary.h"

namespace velk::agent {

namespace {

// Thrown inside the parser only, to leave the nested checks at the first
// problem; parse_policy turns it into its error text.
struct policy_problem {
    // JSON pointer of the value at fault, empty for the whole document; parse_policy finds the
    // line from it.
    std::string pointer;
    std::string text;
};

const char* kind_name(const json& value) {
    switch (value.type()) {
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::null: return "null";
        case json::value_t::number_float: return "a number with a fraction or exponent";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        default: return "a value of another kind";
    }
}

// Never returns, so the checks below go straight on after calling it, for instance to use an
// iterator just compared with end().
[[noreturn]] void problem(const std::string& pointer, std::string text) {
    throw policy_problem{pointer, std::move(text)};
}

void expect_object(const json& value, const std::string& pointer) {
    if (!value.is_object()) problem(pointer, std::string("must be an object, not ") + kind_name(value));
}

// Stops at the first key that is not in `known`. `expected` is only the wording for the error, so
// the two must be changed together.
void refuse_unknown(const json& object, const std::string& pointer, std::initializer_list<const char*> known,
                    const char* expected) {
    for (const auto& [key, value] : object.items()) {
        bool is_known = false;
        for (const char* k : known) is_known = is_known || key == k;
        if (!is_known) {
            problem(pointer + "/" + json_pointer_token(key), "unknown entry \"" + key + "\" (expected " + expected + ")");
        }
    }
}

// A reply must fit one message of the message service: check the answer as
// it will travel (the platform applies the checks of a send), so that no
// request can go unanswered because its reply could not be sent. The reply
// is encoded here, once, and kept: requests are answered with those bytes.
void encode_reply(policy_answer& answer, protocol::command command, const std::string& pointer) {
    lumo_ref reply = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    write_answer(reply.get(), command, answer);
    // Encoding checks what a send checks, and says why not in its words.
    std::string why;
    answer.encoded_reply = lumo_ref::adopt(lumo_encoded_value_create(reply.get(), &why));
    if (!answer.encoded_reply) {
        const lumo_settings& settings = lumo_settings_get();
        problem(pointer, "the reply cannot be sent: " + why + " (limits: " + std::to_string(settings.max_depth) +
                             " levels, LUMO_MAX_DEPTH; " + std::to_string(settings.max_frame_bytes) +
                             " bytes, LUMO_MAX_FRAME_BYTES)");
    }
}

policy_answer read_answer(const json& value, const std::string& pointer, protocol::command command) {
    expect_object(value, pointer);
    // Done before the checks for missing entries, so that a misspelt key is reported by its own
    // name and not as a missing "dictionary".
    refuse_unknown(value, pointer, {"dictionary", "callbackInterval"}, "\"dictionary\" or \"callbackInterval\"");
    policy_answer answer;
    answer.origin = pointer;

    auto dictionary = value.find("dictionary");
    // The entry must be there even when no dictionary is wanted: null says so on purpose, while
    // leaving it out is an error.
    if (dictionary == value.end()) problem(pointer, "missing \"dictionary\" (an object, or null to leave it out)");
    const std::string dictionary_pointer = pointer + "/dictionary";
    if (!dictionary->is_null()) {
        if (!dictionary->is_object()) {
            problem(dictionary_pointer, std::string("must be an object or null, not ") + kind_name(*dictionary));
        }
        std::string why, where;
        // On failure the conversion gives the reason and the place, which is then reported instead
        // of the dictionary as a whole.
        answer.dictionary = json_to_lumo(*dictionary, dictionary_pointer, why, where);
        if (!answer.dictionary) problem(where, why);
    }

    auto interval = value.find("callbackInterval");
    const std::string interval_pointer = pointer + "/callbackInterval";
    if (interval == value.end()) problem(pointer, "missing \"callbackInterval\" (a signed 64-bit integer)");
    // is_number_integer is also true for unsigned values, so those are excluded here and get the
    // range check below.
    if (interval->is_number_integer() && !interval->is_number_unsigned()) {
        answer.callback_interval = interval->get<int64_t>();
    } else if (interval->is_number_unsigned() &&
               interval->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        // The cast cannot overflow after the check: 9223372036854775807 is the largest value let
        // through, and 9223372036854775808 is refused as too large.
        answer.callback_interval = static_cast<int64_t>(interval->get<uint64_t>());
    } else if (interval->is_number_unsigned()) {
        problem(interval_pointer, "must be a signed 64-bit integer; " + interval->dump() + " is too large");
    } else {
        problem(interval_pointer, std::string("must be a signed 64-bit integer, not ") + kind_name(*interval));
    }
    // Comes last because the encoded reply is made from the dictionary and interval set above; a
    // later change to either would not reach it.
    encode_reply(answer, command, pointer);
    return answer;
}

answers_by_guid read_answers_by_guid(const json& value, const std::string& pointer,
                                       protocol::command command) {
    expect_object(value, pointer);
    answers_by_guid answers;
    for (const auto& [guid, answer] : value.items()) {
        const std::string answer_pointer = pointer + "/" + json_pointer_token(guid);
        // Requests are matched by null-terminated text, so an entry with a NUL inside could never
        // be found.
        if (guid.find('\0') != std::string::npos) problem(answer_pointer, "GUID contains a NUL character");
        answers.emplace(guid, read_answer(answer, answer_pointer, command));
    }
    return answers;
}

command_policy read_command(const json& root, protocol::command command) {
    const std::string word = command_word(command);
    const std::string pointer = "/" + word;
    auto section = root.find(word);
    // A missing section has no place of its own, so the problem is put on the whole document.
    if (section == root.end()) problem("", "missing \"" + word + "\" (the answers to " + word + " requests)");
    expect_object(*section, pointer);
    if (command == protocol::command::route) {
        refuse_unknown(*section, pointer, {"default", "chats", "messages"},
                       "\"default\", \"chats\" or \"messages\"");
    } else {
        // Looked for ahead of the general check, which would refuse "chats" too but without saying
        // why it makes no sense here.
        if (section->contains("chats")) {
            problem(pointer + "/chats", "expire requests carry no chat GUID, so \"chats\" cannot apply to them");
        }
        refuse_unknown(*section, pointer, {"default", "messages"}, "\"default\" or \"messages\"");
    }
    command_policy answers;
    auto fallback = section->find("default");
    // match_answer falls back on this entry when no GUID matches, so a policy without it is
    // refused.
    if (fallback == section->end()) problem(pointer, "missing \"default\" (the answer when nothing more specific matches)");
    answers.fallback = read_answer(*fallback, pointer + "/default", command);
    // Only route gets here with "chats", as expire was refused above. A section left out gives an
    // empty map, and requests go on to the next choice.
    if (auto chats = section->find("chats"); chats != section->end()) {
        answers.by_chat = read_answers_by_guid(*chats, pointer + "/chats", command);
    }
    if (auto messages = section->find("messages"); messages != section->end()) {
        answers.by_message = read_answers_by_guid(*messages, pointer + "/messages", command);
    }
    return answers;
}

// The line of the value at `pointer`, or of the nearest enclosing value whose
// line is known (an entry that is missing has none of its own).
size_t nearest_line(const located_json& located, std::string pointer) {
    // Drops the last part of the pointer on each pass: "/route/default/dictionary",
    // "/route/default", "/route", then "". A pointer is empty or starts with a slash, so rfind
    // finds one and the loop ends; 0 means no line is known.
    for (;;) {
        if (size_t line = located.line_of(pointer)) return line;
        if (pointer.empty()) return 0;
        pointer.erase(pointer.rfind('/'));
    }
}

}  // namespace

// Gives a complete policy, or null with `error` set. Only the first problem is reported: syntax,
// then the top level, then route, then expire.
std::shared_ptr<const policy> parse_policy(std::string_view text, const std::string& source, std::string& error) {
    located_json located;
    json_text_error syntax;
    if (!parse_located_json(text, located, syntax)) {
        error = source + ":" + std::to_string(syntax.line) + ":" + std::to_string(syntax.column) + ": " +
                syntax.problem;
        return nullptr;
    }
    try {
        expect_object(located.value, "");
        // The string from quoted_words is a temporary that lives until the call ends, which is
        // long enough as refuse_unknown copies from it.
        refuse_unknown(located.value, "", {velk::protocol::kRouteCommand, velk::protocol::kExpireCommand},
                       quoted_words({velk::protocol::kRouteCommand, velk::protocol::kExpireCommand}).c_str());
        auto parsed = std::make_shared<policy>();
        parsed->route = read_command(located.value, protocol::command::route);
        parsed->expire = read_command(located.value, protocol::command::expire);
        parsed->source = source;
        parsed->loaded_at = std::chrono::system_clock::now();
        // Filled while still changeable, then handed out as a pointer to const, so holders share
        // it without changing it.
        return parsed;
    } catch (const policy_problem& p) {
        const size_t line = nearest_line(located, p.pointer);
        // Reads "file:12: /route/default: reason", or "file: /route/default: reason" when no line
        // is known.
        error = source + ":" + (line ? std::to_string(line) + ":" : std::string()) + " " +
                (p.pointer.empty() ? std::string("the policy") : p.pointer) + ": " + p.text;
        return nullptr;
    }
}

std::shared_ptr<const policy> load_policy_file(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot read: " + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    char buffer[65536];
    // The last, short block makes read fail but still leaves a count, so it is kept: 70,000 bytes
    // arrive as 65,536 and then 4,464. The next read counts 0 and ends the loop.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(file.gcount()));
        // Checked after each block, so an oversized file is given up at most one buffer past the
        // limit; a file of exactly the limit is accepted.
        if (text.size() > max_policy_file_bytes) {
            error = path + ": larger than " + std::to_string(max_policy_file_bytes >> 20) + " MiB; not a policy file";
            return nullptr;
        }
    }
    // Reaching the end of the file also stops the loop but does not set bad(), so this picks out
    // real read errors and keeps a partly read text from being parsed.
    if (file.bad()) {
        error = path + ": cannot read: " + std::strerror(errno);
        return nullptr;
    }
    // The path becomes the policy's source and the start of its error texts.
    return parse_policy(text, path, error);
}

}  // namespace velk::agent
