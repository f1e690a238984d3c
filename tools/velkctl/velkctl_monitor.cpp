// SPDX-License-Identifier: Apache-2.0
#include "velkctl_monitor.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "command_line/command_line.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_ref.h"
#include "lumo/lumo_settings.h"
#include "lumo/lumo_signal_watch.h"
#include "lumo_json/lumo_json.h"
#include "orv/OrvFoundation.h"
#include "protocol/agent_reply.h"
#include "protocol/agent_request.h"
#include "protocol/agent_vocabulary.h"
#include "velkctl_output.h"
#include "velkctl_reach.h"
#include "velkctl_report.h"

namespace velk::ctl {

using namespace velk::protocol;

namespace {

// When the lookup gives null this reads as "", so callers can append or compare without a check. A
// missing text and an empty one look alike here; where the difference matters, the raw lookup is
// used instead.
std::string text_of(lumo_object_t event, const char* key) {
    const char* text = lumo_dictionary_get_string(event, key);
    return text != nullptr ? text : "";
}

// Compact, on one line, with non-ASCII text kept as it is. The replace handler puts U+FFFD in
// place of invalid UTF-8, where the default one would throw, so broken bytes in an event do not
// end the watch.
std::string dump(const velk::json& value) { return value.dump(-1, ' ', false, velk::json::error_handler_t::replace); }

// The text must not be null. Quotes and line breaks inside it come out escaped, so a GUID cannot
// split the event's line.
std::string quoted(const char* text) { return dump(velk::json(text)); }

// "__kVelkMessageServicesServiceKey" reads "Service": the published keys
// share their prefix and suffix.
std::string short_key(const std::string& key) {
    const std::string prefix = "__kVelkMessageServices";
    const std::string suffix = "Key";
    // The strict size test leaves at least one character between prefix and suffix and keeps the
    // subtraction below from wrapping. The example key has 32 characters: 32 - 22 - 3 leaves the 7
    // of "Service". The prefix followed directly by "Key" is returned whole.
    if (key.size() > prefix.size() + suffix.size() && key.rfind(prefix, 0) == 0 &&
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    }
    return key;
}

}  // namespace

// Both tests must hold, and one that is not set lets everything through. An event without a kind
// compares as "", while an event without a GUID fails any GUID filter, even an empty one.
bool monitor_filter::passes(lumo_object_t event) const {
    if (kind && text_of(event, kEventKindKey) != *kind) return false;
    if (guid) {
        const char* event_guid = lumo_dictionary_get_string(event, kGuidKey);
        if (event_guid == nullptr || *guid != event_guid) return false;
    }
    return true;
}

// The parts before the arrow describe the request, those after it the outcome, and optional parts
// are left out when absent. With time T, pid 42, kind route, GUID a, outcome O and 85
// microseconds, the line is: T pid 42 route GUID "a" -> O in 85 us.
std::string event_text(lumo_object_t event) {
    std::string line = text_of(event, kEventTimeKey) + " pid " +
                       std::to_string(lumo_dictionary_get_int64(event, kEventPidKey)) + " ";
    const std::string kind = text_of(event, kEventKindKey);
    line += kind.empty() ? std::string("(no command)") : kind;
    if (const char* guid = lumo_dictionary_get_string(event, kGuidKey)) line += " GUID " + quoted(guid);
    if (const char* chat = lumo_dictionary_get_string(event, kChatGuidKey)) line += " chat " + quoted(chat);
    // Presence is tested, not the number, so an error given as 0 is still printed.
    if (lumo_dictionary_get_value(event, kErrorKey) != nullptr) {
        line += " error " + std::to_string(lumo_dictionary_get_int64(event, kErrorKey));
    }
    line += " -> " + text_of(event, kEventOutcomeKey);
    if (const char* why = lumo_dictionary_get_string(event, kEventRefusalKey)) line += ": " + std::string(why);
    if (const char* from = lumo_dictionary_get_string(event, kEventFromKey)) line += " from " + std::string(from);
    if (lumo_dictionary_get_value(event, kEventIntervalKey) != nullptr) {
        line += " interval " + std::to_string(lumo_dictionary_get_int64(event, kEventIntervalKey));
    }
    if (lumo_object_t dictionary = lumo_dictionary_get_value(event, kEventDictionaryKey)) {
        const velk::json whole = velk::lumo_to_json(dictionary);
        velk::json entries = velk::json::object();
        // Keys are shortened in this text form only; event_json keeps them in full. Should two
        // keys shorten to the same name, the later one replaces the earlier.
        for (auto it = whole.begin(); it != whole.end(); ++it) entries[short_key(it.key())] = it.value();
        line += " " + dump(entries);
    }
    line += " in " + std::to_string(lumo_dictionary_get_int64(event, kEventMicrosKey)) + " us";
    return line;
}

std::string event_json(lumo_object_t event, int indent) { return json_text(velk::lumo_to_json(event), indent); }

std::string dropped_text(long long count, bool json, int indent) {
    if (json) return json_text(velk::json{{kMonitorDroppedKey, count}}, indent);
    return std::to_string(count) + (count == 1 ? " event dropped" : " events dropped");
}

namespace {

// The run's state, shared with the closures on the main queue.
struct monitor_run {
    explicit monitor_run(const ctl_options& chosen) : options(chosen) {}

    // Held by reference: the options must outlive every use the queued closures make of the run.
    const ctl_options& options;
    monitor_filter filter;
    lumo_ref connection;
    bool stopped = false;          // by a signal
    bool ended = false;            // by the agent, a failed request or a failed write
    bool output_failed = false;    // standard output took no more (said already)
    VelkMessageServicesResult failure{};
    lumo_ref failure_reply;
    std::string failure_description;

    // The result's reply and description are borrowed, so the reply is retained, the text copied,
    // and the stored result pointed at the run's own copies. Setting `ended` is what makes the
    // loop in run_monitor stop.
    void fail(const VelkMessageServicesResult& result) {
        ended = true;
        failure = result;
        failure_reply = lumo_ref::retain(result.reply);
        failure.reply = failure_reply.get();
        if (result.errorDescription != nullptr) {
            failure_description = result.errorDescription;
            failure.errorDescription = failure_description.c_str();
        }
    }

    // Prints one batch; false when the reply is no batch (then `failure`)
    // or standard output would not take it (then `output_failed`: nobody
    // sees what follows, so watching on would only hide the failure).
    bool print(lumo_object_t reply) {
        const VelkMessageServicesResult read = read_reply(reply, reply_reading{nullptr, true});
        lumo_object_t events = read.outcome == VelkMessageServicesOutcome::answered
                                   ? lumo_dictionary_get_value(reply, kMonitorEventsKey)
                                   : nullptr;
        // Even a reply read as answered ends the run when it holds no array of events. The failure
        // then carries the outcome `answered`, which run_monitor must not turn into a successful
        // exit status.
        if (lumo_get_type(events) != LUMO_TYPE_ARRAY) {
            fail(read);
            return false;
        }
        // The batch is gathered and written at once, leaving out events the filter rejects.
        std::string out;
        for (size_t i = 0; i < lumo_array_get_count(events); ++i) {
            lumo_object_t event = lumo_array_get_value(events, i);
            if (!filter.passes(event)) continue;
            out += (options.json ? event_json(event, json_indent(options)) : event_text(event)) + "\n";
        }
        // The dropped count is for the whole reply; the filter does not apply to it.
        if (const int64_t dropped = lumo_dictionary_get_int64(reply, kMonitorDroppedKey); dropped > 0) {
            out += dropped_text(dropped, options.json, json_indent(options)) + "\n";
        }
        if (!velk::cli::write_standard_output("velkctl", out)) {
            ended = true;
            output_failed = true;
            return false;
        }
        return true;
    }

    // Asks for the next batch; the reply asks again.
    void ask(const std::shared_ptr<monitor_run>& self) {
        const lumo_ref request = lumo_ref::adopt(make_monitor_request());
        // The closure's shared pointer keeps the run alive until the reply is handled. The next
        // request goes out only after a batch was printed, so one request is in flight at a time.
        lumo_connection_send_message_with_reply(connection.get(), request.get(), lumo_get_main_queue(),
                                                [self](lumo_object_t reply) {
                                                    // A reply can still be delivered after a signal or
                                                    // failure; it is neither printed nor followed by
                                                    // another request.
                                                    if (self->stopped || self->ended) return;
                                                    if (self->print(reply)) self->ask(self);
                                                });
    }
};

}  // namespace

int run_monitor(const ctl_options& options) {
    auto run = std::make_shared<monitor_run>(options);
    run->filter.kind = options.kind;
    run->filter.guid = options.guid;
    request_context context;
    context.status_request = true;
    context.missing_dictionary = "a batch of events";
    context.socket_path = agent_socket_path();
    context.timeout_seconds = options.timeout_seconds;
    const char* const word = command_word(command::monitor);

    // A failed connect sets `ended` through fail(), so the wait loop below is never entered and
    // the report follows directly.
    run->connection = reach_agent([&run, &context](const velk::protocol::agent_unreached& why) {
        run->fail(why.result());
        context.unreached = why;
    });
    if (run->connection) {
        std::weak_ptr<monitor_run> weak = run;
        // The run owns the connection, so a strong pointer in its handler would form a cycle. The
        // `ended` test keeps the first failure from being overwritten by agentWentAway.
        OrvLumoConfigureConnection(
            run->connection.get(),
            [weak] {
                if (auto self = weak.lock(); self && !self->ended) {
                    self->fail(VelkMessageServicesResult{.outcome = VelkMessageServicesOutcome::agentWentAway,
                                                         .dictionary = nullptr,
                                                         .callbackInterval = 0.0,
                                                         .errorDescription = nullptr,
                                                         .reply = nullptr});
                }
            },
            nullptr);
        run->ask(run);
    }
    // Ctrl-C (or a stop) ends it cleanly: whatever was printed is whole.
    const int signals[] = {SIGINT, SIGTERM};
    // The handler runs from the main queue and only sets a flag, which the wait below tests.
    lumo_signal_watch_t watch = lumo_signal_watch_create(lumo_get_main_queue(), signals, 2,
                                                         [run](int) { run->stopped = true; });
    // --timeout: watch for that long, then stop as Ctrl-C would.
    using clock = std::chrono::steady_clock;
    // A steady clock, so setting the system time does not move the end. The value is used only
    // when a timeout was given.
    const clock::time_point until =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(options.timeout_seconds));
    while (!run->stopped && !run->ended) {
        // Without a timeout the hour is just the longest single wait, and the loop goes round
        // again. With one of 90 seconds the first slice is about 90; once nothing remains, the run
        // counts as stopped.
        double slice = 3600.0;
        if (options.timeout_given) {
            slice = std::chrono::duration<double>(until - clock::now()).count();
            if (slice <= 0) {
                run->stopped = true;
                break;
            }
        }
        lumo_main_queue_run_until([&run] { return run->stopped || run->ended; }, slice);
    }
    lumo_signal_watch_destroy(watch);
    if (run->connection) lumo_connection_cancel(run->connection.get());
    // A failed write is the run's failure, said as for any other command.
    if (run->output_failed) return exit_output_failed;
    // The order matters: a failed write outranks a stop, and a stop outranks a failure recorded in
    // the same turn, so Ctrl-C exits as answered even if the agent went away as well.
    if (run->stopped) return exit_answered;
    const report said = report_for(run->failure, context);
    std::fprintf(stderr, "velkctl: %s\n", said.message.c_str());
    if (options.json) {
        std::fputs(json_failure(word, said.outcome, said.message, said.status, json_indent(options)).c_str(), stdout);
    }
    // Reaching this point means the watch failed, so a reply that was answered but held no batch
    // must not exit as success.
    return said.status == exit_answered ? exit_unexpected_reply : said.status;
}

}  // namespace velk::ctl
