// SPDX-License-Identifier: Apache-2.0
// The words of the agent protocol, spelled once for the library (which
// builds the requests), the agent (which reads them and writes its policy
// files with the command words) and velkctl.
//
// Not installed: callers reach the agent through the center's operations and
// read its answers with the published keys; only the programs built in this
// tree speak the protocol directly, so these words stay free to grow with it.
#pragma once

namespace velk::protocol {

// The callback interval of a route or expire answer (a signed 64-bit
// integer), read by the reply reader. The library publishes the same text
// as VelkMessageServicesCallbackIntervalKey, and checks at build time that
// the two agree: the reader needs no symbol of the library's to link.
inline constexpr char kCallbackIntervalKey[] = "__kVelkMessageServicesCallbackIntervalKey";

// Entries of a request.
inline constexpr char kCommandKey[] = "command";   // one of the command words
inline constexpr char kGuidKey[] = "GUID";         // the message GUID (text)
inline constexpr char kChatGuidKey[] = "chatGUID"; // the chat GUID (text, route)
inline constexpr char kErrorKey[] = "error";       // the caller's error code (route)

// Command words.
inline constexpr char kRouteCommand[] = "route";
inline constexpr char kExpireCommand[] = "expire";
inline constexpr char kStatusCommand[] = "status";  // the agent's health (velkctl status)
inline constexpr char kMonitorCommand[] = "monitor"; // the agent's events (velkctl monitor)

// Entries of the reply to a status request.
inline constexpr char kStatusVersionKey[] = "version";              // text, the agent's version
inline constexpr char kStatusPidKey[] = "pid";                      // integer
inline constexpr char kStatusUptimeKey[] = "uptime";                // integer, whole seconds
inline constexpr char kStatusClientsKey[] = "clients";              // integer, connected now
inline constexpr char kStatusRequestsKey[] = "requests";            // dictionary of integers:
inline constexpr char kStatusRefusedKey[] = "refused";              //   one per command word, and these
inline constexpr char kStatusPolicySourceKey[] = "policySource";    // text, a file path or "built-in"
inline constexpr char kStatusPolicyLoadedKey[] = "policyLoaded";    // text, UTC ISO-8601
inline constexpr char kStatusReloadErrorKey[] = "lastReloadError";  // text; absent after a good load
inline constexpr char kStatusBuiltInSource[] = "built-in";
// A status request with "activity" non-zero also gets these (a plain one
// gets the entries above alone, as it always did):
inline constexpr char kStatusActivityKey[] = "activity";            // integer, in the request
inline constexpr char kStatusAnswersKey[] = "answers";              // dictionary of integers, since start:
inline constexpr char kStatusAnsweredKey[] = "answered";            //   route/expire answers with the dictionary
inline constexpr char kStatusAnsweredWithoutDictionaryKey[] = "answeredWithoutDictionary";  // and without
inline constexpr char kStatusErrorRepliesKey[] = "errorReplies";    //   requests refused with an error entry
inline constexpr char kStatusMonitorsKey[] = "monitors";            // integer, monitors attached now
inline constexpr char kStatusRefusedClientsKey[] = "refusedClients";  // dictionary of integers, since start:
inline constexpr char kStatusCapKey[] = "cap";                      //   accepted and closed at once (client cap)
inline constexpr char kStatusOtherUserKey[] = "otherUser";          //   neither this user nor root
inline constexpr char kStatusClosedClientsKey[] = "closedClients";  // dictionary of integers, since start:
inline constexpr char kStatusDeadlineKey[] = "deadline";            //   silent past the first-frame deadline
inline constexpr char kStatusSlowReaderKey[] = "slowReader";        //   not reading its replies
inline constexpr char kStatusOverBudgetKey[] = "overBudget";        //   holding the most when the budget was spent
inline constexpr char kStatusMemoryKey[] = "memory";                // dictionary of integers, bytes:
inline constexpr char kStatusBudgetKey[] = "budget";                //   the memory budget (LUMO_MEMORY_BUDGET_BYTES)
inline constexpr char kStatusHeldKey[] = "held";                    //   held now for the clients (unsent, frames begun, monitors)
inline constexpr char kStatusMostHeldKey[] = "mostHeld";            //   the most held at once since start
inline constexpr char kStatusTimesKey[] = "timeToAnswer";           // per command word, the last minute:
inline constexpr char kStatusTimesCountKey[] = "count";             //   answers timed
inline constexpr char kStatusTimesP50Key[] = "p50";                 //   microseconds, to within an eighth
inline constexpr char kStatusTimesP99Key[] = "p99";
inline constexpr char kStatusTimesMaxKey[] = "max";

// The reply to a monitor request: the events since the last reply (at least
// one, or a drop), oldest first, and how many were lost meanwhile because
// this monitor did not ask soon enough.
inline constexpr char kMonitorEventsKey[] = "events";    // array of event dictionaries
inline constexpr char kMonitorDroppedKey[] = "dropped";  // integer; absent when none
// One event: a request the agent answered or refused.
inline constexpr char kEventTimeKey[] = "time";          // text, UTC ISO-8601 with microseconds
inline constexpr char kEventPidKey[] = "pid";            // integer, the client's process
inline constexpr char kEventKindKey[] = "kind";          // text: the command word, "" when none was readable
//   "GUID", "chatGUID" and "error" as the request had them (texts, integer)
inline constexpr char kEventOutcomeKey[] = "outcome";    // text, one of the three below
inline constexpr char kEventAnswered[] = "answered";
inline constexpr char kEventAnsweredWithoutDictionary[] = "answered without dictionary";
inline constexpr char kEventRefused[] = "refused";
inline constexpr char kEventRefusalKey[] = "refusal";    // text, why it was refused
inline constexpr char kEventFromKey[] = "from";          // text, the policy entry that answered
inline constexpr char kEventIntervalKey[] = "callbackInterval";  // integer
inline constexpr char kEventDictionaryKey[] = "dictionary";      // the answer's dictionary, when it has one
inline constexpr char kEventMicrosKey[] = "micros";      // integer, time to answer in microseconds

// The one entry of the agent's reply to a request it could not answer: why.
inline constexpr char kRefusalKey[] = "error";

}  // namespace velk::protocol
