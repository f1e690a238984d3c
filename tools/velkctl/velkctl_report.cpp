// SPDX-License-Identifier: Apache-2.0
#include "velkctl_report.h"

#include <cstdio>
#include <cstdlib>

#include "lumo/lumo.h"
#include "lumo/lumo_settings.h"
#include "protocol/agent_vocabulary.h"
#include "velkctl_output.h"

namespace velk::ctl {

namespace {

// Turns the library's result for one request into an exit status, an outcome name and, unless it
// was an answer, one line of text. report_for first looks for a refusal in the reply and then goes
// by the outcome, with the helpers wording missing descriptions, the timeout and an agent that
// could not be reached. What the result does not carry, such as the socket path and the cause of a
// failed connection, comes in through request_context. The statuses in exit_status_table are
// written out by hand, so a change to the enum needs one there too.
const char* const kAgent = "VelkMessageServicesAgent";

// Building a std::string from a null pointer is undefined, so optional C strings go through here.
// An empty text is not null and is kept as it is.
std::string text_or(const char* text, const char* otherwise) { return text != nullptr ? text : otherwise; }

std::string without_not_sent(const char* description) {
    const std::string text = text_or(description, "(no description)");
    const std::string prefix = "not sent: ";
    // rfind with position 0 can match only at the start, so this is a starts-with test: "not sent:
    // bad name" becomes "bad name", and the same words later in the text stay.
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

std::string seconds_text(double seconds) {
    char buffer[32];
    // %g drops trailing zeros: 30.0 prints as "30" and 0.5 as "0.5", where std::to_string would
    // give "30.000000".
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// The line for no connection made. Starting the agent helps only where
// nobody serves the socket: nothing there, or a stale socket, which an
// agent that starts replaces; anything else in the way is said as the
// platform found it, with no advice to start what may be running already
// (or could not listen there either).
std::string no_agent_line(const request_context& context) {
    const velk::protocol::agent_unreached& why = context.unreached;
    const std::string advice = std::string("start ") + kAgent +
                               ", or its socket unit: systemctl --user start velkmessageservices-agent.socket";
    if (why.description.empty()) {
        // The platform said nothing: where the agent was looked for.
        return "no agent at " + (context.socket_path.empty() ? std::string("its socket") : context.socket_path) +
               "; " + advice;
    }
    // There is no default label: a cause that is not listed leaves the switch and gets the neutral
    // line below, without the advice to start the agent.
    switch (why.cause) {
        case lumo_connect_failure::no_socket:
        case lumo_connect_failure::refused:
            return "no agent: " + why.description + "; " + advice;
        case lumo_connect_failure::none:
        case lumo_connect_failure::not_a_socket:
        case lumo_connect_failure::unsafe_directory:
        case lumo_connect_failure::other_user:
        case lumo_connect_failure::name_not_allowed:
        case lumo_connect_failure::failed:
            break;
    }
    return std::string("cannot reach ") + kAgent + ": " + why.description;
}

}  // namespace

std::string agent_socket_path() {
    char* path = lumo_copy_service_socket_path(VelkMessageServicesAgentServiceName);
    std::string copy = path != nullptr ? path : "";
    // The path is a malloc'd copy owned by this function, so it is freed once the string has its
    // own. free accepts the null of a refused name.
    std::free(path);
    return copy;
}

std::string exit_status_table() {
    return "  0  the agent answered (route, expire: with its dictionary)\n"
           "  1  the request could not be sent (the message service refused it)\n"
           "  2  a bad command line (a GUID or chat GUID that is not UTF-8 included)\n"
           "  3  no agent: nobody serves the socket (none there, or a stale one), or something\n"
           "     is in the way (a file that is not a socket, an unsafe service directory,\n"
           "     another user's socket); the line says which\n"
           "  4  the agent went away before it answered\n"
           "  5  no answer within the timeout\n"
           "  6  an error reply: the agent refused the request, or an error came instead\n"
           "  7  the agent answered without the routing or expire-state dictionary\n"
           "  8  an unexpected reply, neither an answer nor an error\n"
           "  9  the agent refused the connection: it serves as many clients as it may\n"
           " 10  the answer could not be written to standard output\n";
}

report report_for(const VelkMessageServicesResult& result, const request_context& context) {
    using Outcome = VelkMessageServicesOutcome;
    const std::string name = VelkMessageServicesOutcomeName(result.outcome);
    // For route and expire, an answered outcome means the expected dictionary came, so only an
    // answer without it can be a refusal. For status any dictionary counts as the answer, so a
    // refusal can also arrive as answered.
    const bool may_be_refusal = result.outcome == Outcome::answeredWithoutDictionary ||
                                (context.status_request && result.outcome == Outcome::answered);
    if (may_be_refusal) {
        // Null when the reply has no refusal text; the result is then reported by its outcome in
        // the switch below.
        if (const char* why = lumo_dictionary_get_string(result.reply, velk::protocol::kRefusalKey)) {
            // The outcome name is replaced along with the status, so JSON output says the same as
            // the exit status instead of the library's "answered" outcome.
            return {exit_error_reply, VelkMessageServicesOutcomeName(Outcome::errorReply),
                    std::string(kAgent) + " refused the request: " + why};
        }
    }
    switch (result.outcome) {
        case Outcome::answered:
            return {exit_answered, name, ""};
        case Outcome::answeredWithoutDictionary:
            // interval_json makes a whole interval print as 300, not 300.0. A plain dump is enough
            // here, as a number holds no text that could be invalid UTF-8.
            return {exit_without_dictionary, name,
                    std::string(kAgent) + " answered without " + context.missing_dictionary + " (callback interval " +
                        interval_json(result.callbackInterval).dump() + ")"};
        case Outcome::noAgent:
            return {exit_no_agent, name, no_agent_line(context)};
        case Outcome::agentWentAway:
            return {exit_agent_went_away, name, std::string(kAgent) + " went away before it answered"};
        case Outcome::timedOut:
            return {exit_timed_out, name,
                    std::string("no answer from ") + kAgent + " within " + seconds_text(context.timeout_seconds) +
                        " s"};
        case Outcome::errorReply:
            return {exit_error_reply, name,
                    "an error came in place of the answer: " + text_or(result.errorDescription, "(no description)")};
        case Outcome::unexpectedReply:
            return {exit_unexpected_reply, name,
                    std::string("unexpected reply from ") + kAgent + ": " +
                        text_or(result.errorDescription, "(no description)")};
        case Outcome::agentRefused:
            return {exit_agent_refused, name,
                    std::string(kAgent) + " refused the connection: " +
                        text_or(result.errorDescription, "(no reason given)")};
        case Outcome::notSent:
            // The platform's reason, without the "not sent: " it starts with.
            return {exit_not_sent, name, "the request could not be sent: " + without_not_sent(result.errorDescription)};
        case Outcome::disconnectedByCaller:
            // velkctl cancels nothing: the platform refused to send.
            return {exit_not_sent, name,
                    "the request could not be sent: " + text_or(result.errorDescription, "(no description)")};
    }
    // Reached only if the outcome holds a value that none of the cases names; it is reported as
    // not sent, so that the exit status is never 0 without an answer.
    return {exit_not_sent, name, "the request ended in an unknown way"};
}

}  // namespace velk::ctl
