// SPDX-License-Identifier: Apache-2.0
#include "request_answer.h"

#include <cstdint>

#include "platform/log_control.h"
#include "protocol/agent_vocabulary.h"

namespace velk::agent {

using namespace velk::protocol;

namespace {

std::string kind_of(lumo_object_t value) { return lumo_type_get_name(lumo_get_type(value)); }

// Reads an optional text entry; false (with `problem` set) when it is there
// but not a string.
bool read_text(lumo_object_t request, const char* key, const char*& out, std::string& problem) {
    lumo_object_t value = lumo_dictionary_get_value(request, key);
    if (value == nullptr) return true;
    if (lumo_get_type(value) != LUMO_TYPE_STRING) {
        problem = std::string("\"") + key + "\" must be a string, not " + kind_of(value);
        return false;
    }
    out = lumo_string_get_string_ptr(value);
    return true;
}

// The caller's 32-bit code, in any integer kind: this library sends it
// zero-extended, another may sign-extend it, so both -1 and 4294967295 are
// the code 0xFFFFFFFF. Anything wider is no code of a caller's: refused,
// never cut down to 32 bits, and kept as sent, so that the log shows the
// number that came.
constexpr int64_t kLowestErrorCode = INT32_MIN;
constexpr int64_t kHighestErrorCode = UINT32_MAX;

bool read_error_code(lumo_object_t error, request_fields& fields, std::string& problem) {
    const lumo_type_t type = lumo_get_type(error);
    if (type != LUMO_TYPE_INT64 && type != LUMO_TYPE_UINT64) {
        problem = std::string("\"") + kErrorKey + "\" must be an integer, not " + kind_of(error);
        return false;
    }
    const bool wide = type == LUMO_TYPE_INT64 ? lumo_int64_get_value(error) < kLowestErrorCode ||
                                                    lumo_int64_get_value(error) > kHighestErrorCode
                                              : lumo_uint64_get_value(error) > static_cast<uint64_t>(kHighestErrorCode);
    if (wide) {
        problem = std::string("\"") + kErrorKey + "\" must be a 32-bit code (" + std::to_string(kLowestErrorCode) +
                  " to " + std::to_string(kHighestErrorCode) + "), not " +
                  (type == LUMO_TYPE_INT64 ? std::to_string(lumo_int64_get_value(error))
                                           : std::to_string(lumo_uint64_get_value(error)));
        return false;
    }
    fields.error = type == LUMO_TYPE_INT64 ? lumo_int64_get_value(error)
                                           : static_cast<int64_t>(lumo_uint64_get_value(error));
    return true;
}

bool read_fields(lumo_object_t request, request_fields& fields, std::string& problem) {
    if (lumo_get_type(request) != LUMO_TYPE_DICTIONARY) {
        problem = "a request must be a dictionary, not " + kind_of(request);
        return false;
    }
    lumo_object_t command = lumo_dictionary_get_value(request, kCommandKey);
    if (command == nullptr) {
        problem = std::string("missing command (\"") + kCommandKey + "\" must be " + expected_command_words() + ")";
        return false;
    }
    if (lumo_get_type(command) != LUMO_TYPE_STRING) {
        problem = std::string("\"") + kCommandKey + "\" must be a string, not " + kind_of(command);
        return false;
    }
    const std::string_view word(lumo_string_get_string_ptr(command), lumo_string_get_length(command));
    fields.command = command_from_word(word);
    if (!fields.command) {
        problem = "unknown command ";
        lumo_log_append_quoted(problem, word);
        problem += " (expected " + expected_command_words() + ")";
        return false;
    }
    // A status or monitor request asks about the agent, not a message.
    if (*fields.command == protocol::command::status || *fields.command == protocol::command::monitor) return true;
    if (!read_text(request, kGuidKey, fields.guid, problem)) return false;
    if (*fields.command != protocol::command::route) return true;
    if (!read_text(request, kChatGuidKey, fields.chat_guid, problem)) return false;
    if (lumo_object_t error = lumo_dictionary_get_value(request, kErrorKey)) return read_error_code(error, fields, problem);
    return true;
}

}  // namespace

request_outcome read_request(const policy& policy, lumo_object_t request) {
    request_outcome outcome;
    if (!read_fields(request, outcome.fields, outcome.problem)) return outcome;
    outcome.answered = true;
    const protocol::command command = *outcome.fields.command;
    // A status request is answered by its writer, a monitor request by the
    // caller's monitors.
    if (command == protocol::command::status || command == protocol::command::monitor) return outcome;
    outcome.answer = &match_answer(policy, command, outcome.fields.guid, outcome.fields.chat_guid);
    return outcome;
}

void write_reply(const request_outcome& outcome, const status_writer& status, lumo_object_t reply) {
    if (!outcome.answered) {
        lumo_dictionary_set_string(reply, kRefusalKey, outcome.problem.c_str());
        return;
    }
    if (*outcome.fields.command == protocol::command::status) {
        if (status) status(reply);
        return;
    }
    if (outcome.answer != nullptr) write_answer(reply, *outcome.fields.command, *outcome.answer);
}

request_outcome answer_request(const policy& policy, const status_writer& status, lumo_object_t request,
                               lumo_object_t reply) {
    request_outcome outcome = read_request(policy, request);
    write_reply(outcome, status, reply);
    return outcome;
}

std::string describe_outcome(const request_outcome& outcome) {
    const request_fields& f = outcome.fields;
    if (!outcome.answered) return "refused a request: " + outcome.problem;
    std::string line = command_word(*f.command);
    if (!outcome.answer) return line + ": answered";
    // A peer's texts, quoted and escaped as descriptions show strings.
    auto quoted = [](const char* text) {
        if (!text) return std::string("none");
        std::string q;
        lumo_log_append_quoted(q, text);
        return q;
    };
    line += " GUID " + quoted(f.guid);
    if (*f.command == protocol::command::route) {
        line += ", chat " + quoted(f.chat_guid) + ", error " + std::to_string(f.error);
    }
    line += ": answered from " + outcome.answer->origin + ", interval " +
            std::to_string(outcome.answer->callback_interval);
    return line;
}

}  // namespace velk::agent
