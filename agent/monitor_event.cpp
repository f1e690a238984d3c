// SPDX-License-Identifier: Apache-2.0
#include "monitor_event.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/agent_vocabulary.h"

namespace velk::agent {

using namespace velk::protocol;

// Turns a finished request into a record that can be kept, and later into the dictionary a monitor
// is sent. make_monitor_event copies the GUID texts out of the request, so that the event stays
// valid after the request is gone, and monitor_event_dictionary writes it under the vocabulary's
// keys, with its time made text by iso8601_utc_micros. Optional members stay unset when the
// request lacked them, and their entries are then left out of the dictionary.
monitor_event make_monitor_event(const request_outcome& outcome, int32_t pid,
                                 std::chrono::system_clock::time_point time, uint64_t micros) {
    monitor_event event;
    event.time = time;
    event.pid = pid;
    event.micros = micros;
    const request_fields& f = outcome.fields;
    event.kind = f.command;
    if (f.guid != nullptr) event.guid = f.guid;
    if (f.chat_guid != nullptr) event.chat_guid = f.chat_guid;
    // An error is kept only for a route request that was answered; for the rest the entry stays
    // out of the dictionary.
    if (f.command == command::route && outcome.answered) event.error = f.error;
    event.answered = outcome.answered;
    if (!outcome.answered) event.refusal = outcome.problem;
    if (outcome.answer != nullptr) {
        event.has_answer = true;
        event.from = outcome.answer->origin;
        event.callback_interval = outcome.answer->callback_interval;
        event.dictionary = outcome.answer->dictionary;
    }
    return event;
}

namespace {

// A text of `length` held by a std::string: nothing while it fits inside.
size_t text_bytes(size_t length) {
    // Not constexpr: libstdc++'s empty string is no constant expression for
    // clang; the compiler folds it all the same.
    const size_t inline_capacity = std::string().capacity();
    return length > inline_capacity ? length + 1 : 0;
}

size_t text_bytes(const char* text) { return text != nullptr ? text_bytes(std::strlen(text)) : 0; }

size_t text_bytes(const std::optional<std::string>& text) { return text ? text_bytes(text->size()) : 0; }

}  // namespace

size_t monitor_event_bytes(const request_outcome& outcome) {
    const request_fields& f = outcome.fields;
    return sizeof(monitor_event) + text_bytes(f.guid) + text_bytes(f.chat_guid) +
           (outcome.answered ? 0 : text_bytes(outcome.problem.size())) +
           (outcome.answer != nullptr ? text_bytes(outcome.answer->origin.size()) : 0);
}

size_t monitor_event_bytes(const monitor_event& event) {
    return sizeof(monitor_event) + text_bytes(event.guid) + text_bytes(event.chat_guid) +
           text_bytes(event.refusal.size()) + text_bytes(event.from.size());
}

std::string iso8601_utc_micros(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Split into whole seconds and the rest: 1,500,000 microseconds give second 1 and the fraction
    // ".500000Z".
    const auto since = duration_cast<microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(since / 1000000);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return "";
    char text[48];
    // For a four-digit year this writes 19 characters; the fraction then starts on the terminating
    // null and adds 8 more, well inside the 48.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(since % 1000000));
    return text;
}

lumo_object_t monitor_event_dictionary(const monitor_event& event) {
    lumo_object_t out = lumo_dictionary_create(nullptr, nullptr, 0);
    lumo_dictionary_set_string(out, kEventTimeKey, iso8601_utc_micros(event.time).c_str());
    lumo_dictionary_set_int64(out, kEventPidKey, event.pid);
    lumo_dictionary_set_string(out, kEventKindKey, event.kind ? command_word(*event.kind) : "");
    if (event.guid) lumo_dictionary_set_string(out, kGuidKey, event.guid->c_str());
    if (event.chat_guid) lumo_dictionary_set_string(out, kChatGuidKey, event.chat_guid->c_str());
    if (event.error) lumo_dictionary_set_int64(out, kErrorKey, *event.error);
    // Tested in this order: a refusal comes first, then a policy answer that has no dictionary. A
    // request answered without any policy answer counts as plainly answered.
    const char* outcome = !event.answered                          ? kEventRefused
                          : event.has_answer && !event.dictionary ? kEventAnsweredWithoutDictionary
                                                                   : kEventAnswered;
    lumo_dictionary_set_string(out, kEventOutcomeKey, outcome);
    if (!event.answered) lumo_dictionary_set_string(out, kEventRefusalKey, event.refusal.c_str());
    if (event.has_answer) {
        lumo_dictionary_set_string(out, kEventFromKey, event.from.c_str());
        lumo_dictionary_set_int64(out, kEventIntervalKey, event.callback_interval);
        if (event.dictionary) lumo_dictionary_set_value(out, kEventDictionaryKey, event.dictionary.get());
    }
    lumo_dictionary_set_int64(out, kEventMicrosKey, static_cast<int64_t>(event.micros));
    return out;
}

}  // namespace velk::agent
