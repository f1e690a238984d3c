// SPDX-License-Identifier: Apache-2.0
// The serving side of the agent: the listener, its clients, and the answer
// to each request from the policy in force.
//
// Threads: the agent's main loop calls this class from the main queue's
// thread. The listener runs on the main queue; its clients are served on
// LUMO_LISTENER_THREADS worker loops, so the client and request handlers
// run on several threads at once. What they share is read without a lock:
// the policy in force sits in a slot that each loop reads through its own
// copy, replaced whole on reload (policy_slot.h; a request keeps the one it
// started with); the time of the last client is atomic.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lumo/lumo_listener.h"
#include "policy.h"

namespace velk::agent {

class agent_server {
public:
    using clock = std::chrono::steady_clock;

    agent_server(std::shared_ptr<const policy> policy, bool verbose);
    // Stops serving if still serving.
    ~agent_server();

    // Starts serving: on the socket handed over by socket activation when
    // LISTEN_FDS is set, else under the agent's service name. False (with
    // `error` set; the platform logs the details) when neither works.
    bool start(std::string& error);

    // Later requests are answered from `policy`; replies already made keep
    // the dictionaries they hold.
    // Any thread.
    void set_policy(std::shared_ptr<const policy> policy);
    std::shared_ptr<const policy> current_policy() const;
    // What status requests report as the last reload's error; empty: none.
    // Any thread.
    void set_reload_error(std::string error);

    // Clients connected now.
    size_t client_count() const;
    // When a client was last seen connected (start time if never).
    clock::time_point last_busy() const;
    // Notes that a client is connected now (called by the main loop's tick).
    void note_busy_if_clients();

    // Stops accepting and closes every client after flushing the replies
    // already queued; the listening socket it created is removed.
    void stop();

    agent_server(const agent_server&) = delete;
    agent_server& operator=(const agent_server&) = delete;

private:
    struct state;
    // Shared with the handlers given to the platform, which may outlive a
    // call into this class (they hold their own reference).
    std::shared_ptr<state> state_;
    lumo_listener_t listener_ = nullptr;
};

}  // namespace velk::agent
