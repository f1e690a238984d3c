// SPDX-License-Identifier: Apache-2.0
// The client side of the messaging stack's routing and expire-state agent.
//
//     VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
//     center->requestRoutingForMessageGuid(guid, chatGuid, 0,
//         [](lumo_object_t routing, double interval) { ... });
//     lumo_main_queue_run_until(...);   // or the application's own loop
//
// Threads: obtain the shared center from any thread, but make every other
// call on the main queue (the thread that runs it), or at least never at the
// same time as the main queue runs: the center takes no lock, and its reply
// and disconnect handlers run on the main queue.
//
// C++: a C program uses the same requests through velk_center.h, which this
// header includes (in C it declares only what that one does).
#pragma once

#include "VelkMessageServices/VelkMessageServicesExport.h"
#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "VelkMessageServices/velk_center.h"
#include "lumo/lumo.h"

#ifdef __cplusplus
#include <atomic>
#include <cstdint>
#include <functional>

// Receives the agent's answer: the routing or expire-state dictionary (or
// null) and the callback interval (the agent's signed 64-bit count, as the
// nearest double). The dictionary is borrowed: it is valid until the callback
// returns; retain it (lumo_retain) to keep it longer. An empty callback is
// allowed and is never called. The callback must not throw: one that throws
// on the main queue ends the process.
using VelkMessageServicesCompletion = std::function<void(lumo_object_t dictionary, double callbackInterval)>;

// What became of one request, for callers that must tell failures apart.
// The values are velk_center.h's velk_outcome, the C form of the same list.
// The plain completion above hears every failure as (null, 0.0); the
// "...WithOutcome" requests below hand over one of these instead.
enum class VelkMessageServicesOutcome : int32_t {
    // The agent answered with a dictionary holding the request kind's
    // dictionary.
    answered = VELK_OUTCOME_ANSWERED,
    // The agent answered with a dictionary that lacks the request kind's
    // dictionary (the agent's answer for it is empty, or the agent refused
    // the request: see `reply`). The callback interval is as read.
    answeredWithoutDictionary = VELK_OUTCOME_ANSWERED_WITHOUT_DICTIONARY,
    // No connection could be made: nothing was sent. `errorDescription` says
    // why, as the platform tells it: no socket at the agent's path, nothing
    // listening there (a stale socket), something there that is not a
    // socket, the service directory unsafe and what is wrong with it, or the
    // service served by another user (its uid).
    noAgent = VELK_OUTCOME_NO_AGENT,
    // The connection was lost before the reply came (the platform's
    // lumo_error_connection_interrupted()): the agent exited or was killed,
    // or sent something that made the connection itself untrustworthy (a
    // bad frame header, a frame past the size limit). A reply that merely
    // cannot be read is not this: see errorReply. A request made after the
    // loss, before the disconnect notice has cleared the connection, hears
    // the same (agentRefused when the agent refused the connection).
    agentWentAway = VELK_OUTCOME_AGENT_WENT_AWAY,
    // The connection was cancelled before the reply came (the platform's
    // lumo_error_connection_invalid()): _disconnect closed it. The platform
    // gives the same error when it cannot stage the request (too much unsent
    // data while its queue is busy), so that lands here too.
    disconnectedByCaller = VELK_OUTCOME_DISCONNECTED_BY_CALLER,
    // No reply within the platform's reply timeout, LUMO_REPLY_TIMEOUT_MS
    // (lumo_error_timed_out()). The connection stays as it is.
    timedOut = VELK_OUTCOME_TIMED_OUT,
    // Any other Lumo error in place of the reply; `errorDescription` says
    // what it is. Among them, with the code LUMO_ERROR_CODE_MALFORMED
    // (lumo_error_get_code): a reply whose body this side could not read (a
    // value the platform has no type for, such as a timestamp; bad text;
    // nesting too deep), described as "malformed reply: ..." with the value
    // and its byte offset; or a request the agent could not read, described
    // as the agent said. Only that request fails: the connection stays and
    // other requests on it are answered.
    errorReply = VELK_OUTCOME_ERROR_REPLY,
    // A reply that is neither a dictionary nor an error.
    unexpectedReply = VELK_OUTCOME_UNEXPECTED_REPLY,
    // The agent refused the connection (an error with the platform's code
    // LUMO_ERROR_CODE_REFUSED): it serves as many clients as it may, all of
    // them complete. `errorDescription` gives its reason, "too many clients
    // (N)". Nothing was answered; a later request connects again.
    agentRefused = VELK_OUTCOME_AGENT_REFUSED,
    // The platform would not send the request (an error with the code
    // LUMO_ERROR_CODE_NOT_SENT): a GUID or chat GUID that is not UTF-8 text,
    // or a request larger than LUMO_MAX_FRAME_BYTES. Nothing left the
    // process; `errorDescription` gives the reason.
    notSent = VELK_OUTCOME_NOT_SENT,
};

// A short, static, lower-case name of an outcome ("answered", "answered
// without dictionary", "no agent", "agent went away", "disconnected by
// caller", "timed out", "error reply", "unexpected reply", "agent refused",
// "not sent"); "unknown" for a value outside the enumeration. Stable: tools
// print it and match on it.
VELK_EXPORT const char* VelkMessageServicesOutcomeName(VelkMessageServicesOutcome outcome);

// What a Lumo error delivered in place of a reply stands for, as the outcome
// forms report it: the platform's well-known errors (compared by identity)
// give agentWentAway, disconnectedByCaller and timedOut; an error with the
// code LUMO_ERROR_CODE_REFUSED gives agentRefused, one with the code
// LUMO_ERROR_CODE_NOT_SENT notSent; any other error gives
// errorReply. For tools that send requests of their own to the agent
// and want the same reading. Borrows `error`; any thread.
VELK_EXPORT VelkMessageServicesOutcome VelkMessageServicesOutcomeOfError(lumo_object_t error);

// Everything a request's outcome completion receives. Pointers are borrowed:
// valid until the completion returns (lumo_retain an object to keep it).
struct VelkMessageServicesResult {
    // What became of the request.
    VelkMessageServicesOutcome outcome;
    // The request kind's dictionary for `answered`; null otherwise.
    lumo_object_t dictionary;
    // The agent's callback interval (as the nearest double) for both answered
    // outcomes; 0.0 otherwise.
    double callbackInterval;
    // For every reply that is not a dictionary: the text under the platform's
    // error-description key, the same text that the warning carries (null
    // when there is none). For `noAgent`: why no connection could be made,
    // as the platform said (lumo_connect_get_last_failure; null when it said
    // nothing). Null for answers.
    const char* errorDescription;
    // The object that the platform delivered in place of or as the reply; null
    // for `noAgent`.
    lumo_object_t reply;
};

// Receives one request's result. Called exactly once per request when not
// empty, in the same place and order as the plain completion would be:
// `noAgent` on the calling thread before the request returns (after the
// warning "Unable to connect to message services agent"); every other outcome
// on the main queue, after the reply handler's log lines, never before the
// request returns. The same rule for throwing holds: it must not throw.
using VelkMessageServicesOutcomeCompletion = std::function<void(const VelkMessageServicesResult& result)>;

// The center: the process's one client of VelkMessageServicesAgent, reached
// through sharedInstance(). It holds at most one connection to the agent,
// made by the first request that needs one and dropped when the agent goes
// away or _disconnect closes it; every call to it is made on the main queue.
class VELK_EXPORT VelkMessageServicesCenter {
public:
    // The process's shared center, made on the first call (from any thread;
    // concurrent first callers all get the same one) and never destroyed.
    // Obtaining it connects to nothing and logs nothing.
    static VelkMessageServicesCenter* sharedInstance();

    // A new center without a connection, owned by the caller (one reference).
    // Most callers want sharedInstance(); separate centers serve tests.
    static VelkMessageServicesCenter* init();

    // Reference counting, atomic. retain returns its argument; release
    // returns null and frees the center with its last reference. A held
    // connection keeps its center alive (its disconnect handler owns a
    // reference) until the agent goes away or _disconnect closes it.
    VelkMessageServicesCenter* retain();
    // Drops one reference (atomic) and returns null; the last one frees the
    // center. The shared center's own reference is never dropped.
    VelkMessageServicesCenter* release();

    // Every request below returns at once. Its completion callback, if not
    // empty, is called exactly once:
    //   * no agent to connect to: with (null, 0.0) on the calling thread,
    //     before the request returns, next to the warning "Unable to connect
    //     to message services agent";
    //   * the agent answered: with its dictionary (null when the answer lacks
    //     it) and its callback interval, on the main queue;
    //   * the agent went away or answered with an error or something else,
    //     _disconnect closed the connection first, or the message service's
    //     reply timeout (LUMO_REPLY_TIMEOUT_MS) passed: with (null, 0.0) on
    //     the main queue, next to a warning.
    // Texts are copied before a request returns.
    // A request is never retried, timed out or cancelled by the center.
    // The "...WithOutcome" forms below say which of these it was.

    // Routing in general: sends "error" 0 and no GUIDs.
    void requestRoutingWithCompletion(const VelkMessageServicesCompletion& completionBlock);
    // Routing for one message in one chat. `guid` and `inChat` are UTF-8
    // texts or null (a null one is left out of the request); they are copied
    // before the call returns. `error` is the caller's code, sent as is.
    void requestRoutingForMessageGuid(const char* guid, const char* inChat, uint32_t error,
                                      const VelkMessageServicesCompletion& completionBlock);

    // The expire state in general.
    void requestExpireStateWithCompletion(const VelkMessageServicesCompletion& completionBlock);
    // The expire state of one message; `guid` as above.
    void requestExpireStateForMessageGuid(const char* guid, const VelkMessageServicesCompletion& completionBlock);

    // The same four requests with an outcome completion in place of the
    // plain one. Each writes exactly the log lines of its plain twin, makes
    // the same platform calls in the same order, and sends the same request;
    // only what reaches the caller differs. The plain forms never learn
    // more than (null, 0.0) of a failure, so they make no call to tell
    // failures apart: telling interrupted, cancelled and timed-out errors
    // apart asks the platform for its well-known errors, which only these
    // forms do.
    void requestRoutingWithOutcome(const VelkMessageServicesOutcomeCompletion& outcomeBlock);
    // Routing for one message in one chat, as requestRoutingForMessageGuid
    // asks it, with its outcome: `outcomeBlock` receives the whole result,
    // exactly once.
    void requestRoutingForMessageGuidWithOutcome(const char* guid, const char* inChat, uint32_t error,
                                                 const VelkMessageServicesOutcomeCompletion& outcomeBlock);
    // The expire state in general, as requestExpireStateWithCompletion asks
    // it, with its outcome.
    void requestExpireStateWithOutcome(const VelkMessageServicesOutcomeCompletion& outcomeBlock);
    // The expire state of one message, as requestExpireStateForMessageGuid
    // asks it, with its outcome.
    void requestExpireStateForMessageGuidWithOutcome(const char* guid,
                                                     const VelkMessageServicesOutcomeCompletion& outcomeBlock);

    // Closes the connection to the agent, if any; requests in flight are
    // answered with (null, 0.0) on the main queue. The next request connects
    // again. Always returns true.
    bool _disconnect();

    // Internal operations, public so that the library's tests can drive
    // them. Not for callers.
    bool _connect();
    void _disconnected();
    void _requestRoutingWithGUID(const char* guid, const char* chatGUID, uint32_t error,
                                 const VelkMessageServicesCompletion& handler);
    void _requestExpireStateWithGUID(const char* guid, const VelkMessageServicesCompletion& handler);
    // The connection the center holds now (borrowed), or null.
    lumo_connection_t connection() const { return _connection; }
    // How many references the center has now: a snapshot for the library's
    // tests, meaningless once another thread may retain or release.
    int32_t _retainCount() const { return refs_.load(std::memory_order_acquire); }

    VelkMessageServicesCenter(const VelkMessageServicesCenter&) = delete;
    VelkMessageServicesCenter& operator=(const VelkMessageServicesCenter&) = delete;

private:
    VelkMessageServicesCenter() = default;
    ~VelkMessageServicesCenter() = default;

    std::atomic<int32_t> refs_{1};
    // Owned: one reference, the one that creation returned.
    lumo_connection_t _connection = nullptr;
};

#endif  // __cplusplus
