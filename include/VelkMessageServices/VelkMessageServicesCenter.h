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
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "VelkMessageServices/VelkMessageServicesExport.h"
#include "VelkMessageServices/VelkMessageServicesKeys.h"
#include "lumo/lumo.h"

// Receives the agent's answer: the routing or expire-state dictionary (or
// null) and the callback interval (the agent's signed 64-bit count, as the
// nearest double). The dictionary is borrowed: it is valid until the callback
// returns; retain it (lumo_retain) to keep it longer. An empty callback is
// allowed and is never called. The callback must not throw: one that throws
// on the main queue ends the process.
using VelkMessageServicesCompletion = std::function<void(lumo_object_t dictionary, double callbackInterval)>;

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
    VelkMessageServicesCenter* release();

    // Every request below returns at once. Its completion callback, if not
    // empty, is called exactly once:
    //   * no agent to connect to: with (null, 0.0) on the calling thread,
    //     before the request returns, next to the warning "Unable to connect
    //     to message services agent";
    //   * the agent answered: with its dictionary (null when the answer lacks
    //     it) and its callback interval, on the main queue;
    //   * the agent went away or answered with an error or something else,
    //     or _disconnect closed the connection first: with (null, 0.0) on the
    //     main queue, next to a warning.
    // Texts are copied before a request returns.
    // A request is never retried, timed out or cancelled by the center.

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

// The agent's service name, the only address of the agent that the library
// knows: "org.velk.velkmessageservices.VelkMessageServicesAgent".
extern "C" VELK_EXPORT const char VelkMessageServicesAgentServiceName[];
