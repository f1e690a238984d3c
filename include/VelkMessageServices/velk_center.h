// SPDX-License-Identifier: Apache-2.0
// The library's C entry points: the four requests of the shared center, its
// disconnect, and the outcomes' names, for programs written in C and for
// foreign-function interfaces (Python's ctypes). C11 and C++, C linkage.
//
//     static void on_routing(void* context, const velk_result* result) {
//         // On the main queue (or, for no agent, before the request returned).
//         const char* service = lumo_dictionary_get_string(result->dictionary, VelkMessageServicesServiceKey);
//         printf("%s: %s\n", velk_outcome_name(result->outcome), service ? service : "(none)");
//     }
//     velk_request_routing_for_message_guid(guid, chat_guid, 0, NULL, on_routing);
//     // then run the main queue: lumo_main_queue_run_until_f, or watch
//     // lumo_main_queue_get_fd() in a loop of the program's own and call
//     // lumo_main_queue_dispatch() when it is readable (lumo/lumo_main_queue.h).
//
// Each request is the shared center's "...WithOutcome" form
// (VelkMessageServicesCenter.h) and nothing else: the same log lines, the
// same request on the wire, the same threads and order, and `done` called
// exactly once. The rules of that header hold here word for word; in short:
//   * make every call on the main queue's thread (the center takes no lock);
//   * with no agent to connect to, `done` runs on the calling thread before
//     the request returns (outcome VELK_OUTCOME_NO_AGENT); every other
//     outcome comes on the main queue, never before the request returns;
//   * a request is never retried, timed out or cancelled by the library
//     (the platform's LUMO_REPLY_TIMEOUT_MS can end one: VELK_OUTCOME_TIMED_OUT);
//   * `context` is handed to `done` as it was given and is never looked at:
//     keep what it points to valid until `done` has run. A null `done` is
//     allowed: the request is made and its result dropped.
#pragma once

#include <stdint.h>

#include "VelkMessageServices/VelkMessageServicesExport.h"
#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "lumo/lumo.h"

#ifdef __cplusplus
extern "C" {
#endif

// What became of one request: the values of the C++ VelkMessageServicesOutcome,
// which is defined from these. Values are stable; new ones may be added.
typedef enum velk_outcome {
    // The agent answered with the request kind's dictionary.
    VELK_OUTCOME_ANSWERED = 0,
    // The agent answered, but without the request kind's dictionary (its
    // answer is empty, or it refused the request: see `reply`).
    VELK_OUTCOME_ANSWERED_WITHOUT_DICTIONARY = 1,
    // No connection could be made; nothing was sent. `error_description` says
    // why (no socket, a stale socket, something there that is not a socket,
    // an unsafe directory, another user).
    VELK_OUTCOME_NO_AGENT = 2,
    // The connection was lost before the reply came (the agent exited or was
    // killed, or sent a frame that could not be trusted).
    VELK_OUTCOME_AGENT_WENT_AWAY = 3,
    // velk_disconnect closed the connection before the reply came (or the
    // request could not be staged while too much data waited to be sent).
    VELK_OUTCOME_DISCONNECTED_BY_CALLER = 4,
    // No reply within LUMO_REPLY_TIMEOUT_MS; the connection stays.
    VELK_OUTCOME_TIMED_OUT = 5,
    // Any other error in place of the reply (among them a reply that could
    // not be read, code LUMO_ERROR_CODE_MALFORMED); `error_description` says
    // what. Only this request failed.
    VELK_OUTCOME_ERROR_REPLY = 6,
    // A reply that is neither a dictionary nor an error.
    VELK_OUTCOME_UNEXPECTED_REPLY = 7,
    // The agent refused the connection ("too many clients (N)").
    VELK_OUTCOME_AGENT_REFUSED = 8,
    // The platform would not send the request (a GUID that is not UTF-8, a
    // request past LUMO_MAX_FRAME_BYTES); nothing left the process.
    VELK_OUTCOME_NOT_SENT = 9,
} velk_outcome;

// Everything `done` receives. Every pointer is borrowed: valid until `done`
// returns (lumo_retain an object, copy a text, to keep it longer).
typedef struct velk_result {
    // Which of the outcomes above.
    velk_outcome outcome;
    // The request kind's dictionary (routing or expire state) for
    // VELK_OUTCOME_ANSWERED; null otherwise.
    lumo_object_t dictionary;
    // The agent's callback interval, as the nearest double, for both answered
    // outcomes; 0.0 otherwise.
    double callback_interval;
    // For a failure: the error's description (or, for VELK_OUTCOME_NO_AGENT,
    // why no connection could be made), the text the warning carries; null
    // when there is none, and for answers.
    const char* error_description;
    // The object delivered in place of or as the reply; null for
    // VELK_OUTCOME_NO_AGENT.
    lumo_object_t reply;
} velk_result;

// Receives one request's result, exactly once, with the context the request
// was given. It may make new requests; it must not run the main queue
// (lumo_main_queue_run_until_f and the like), which is running it.
typedef void (*velk_done_f)(void* context, const velk_result* result);

// Routing in general: the request carries "error" 0 and no GUIDs.
VELK_EXPORT void velk_request_routing(void* context, velk_done_f done);
// Routing for one message in one chat. `message_guid` and `chat_guid` are
// UTF-8 texts or null (a null one is left out of the request), copied before
// the call returns; `error` is the caller's code, sent as it is.
VELK_EXPORT void velk_request_routing_for_message_guid(const char* message_guid, const char* chat_guid,
                                                       uint32_t error, void* context, velk_done_f done);
// The expire state in general.
VELK_EXPORT void velk_request_expire_state(void* context, velk_done_f done);
// The expire state of one message; `message_guid` as above.
VELK_EXPORT void velk_request_expire_state_for_message_guid(const char* message_guid, void* context,
                                                            velk_done_f done);

// Closes the shared center's connection to the agent, if it has one: each
// request in flight ends with VELK_OUTCOME_DISCONNECTED_BY_CALLER on the main
// queue. The next request connects again. On the main queue's thread.
VELK_EXPORT void velk_disconnect(void);

// The agent's service name, the only address of the agent that the library
// knows: "org.velk.velkmessageservices.VelkMessageServicesAgent".
VELK_EXPORT extern const char VelkMessageServicesAgentServiceName[];

// A short, static, lower-case name of an outcome ("answered", "no agent",
// "agent went away", ...: the names VelkMessageServicesOutcomeName gives);
// "unknown" for a value outside the enumeration. Stable: tools print it and
// match on it. Any thread.
VELK_EXPORT const char* velk_outcome_name(velk_outcome outcome);

#ifdef __cplusplus
}  // extern "C"
#endif
