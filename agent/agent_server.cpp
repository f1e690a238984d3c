// SPDX-License-Identifier: Apache-2.0
#include "agent_server.h"

#include <atomic>
#include <cstdlib>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_log.h"
#include "lumo/lumo_settings.h"
#include "lumo/lumo_ref.h"
#include "request_answer.h"

namespace velk::agent {

struct agent_server::state : std::enable_shared_from_this<agent_server::state> {
    // Read by every request, on any loop; replaced whole on reload.
    std::atomic<std::shared_ptr<const policy>> current;
    bool verbose = false;  // fixed before serving starts
    // clock::time_point's count, so that loops and the main loop share it
    // without a lock.
    std::atomic<clock::rep> last_busy{clock::now().time_since_epoch().count()};

    void note_busy() { last_busy.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    void on_client(lumo_connection_t client);
    void on_request(lumo_object_t request);
};

namespace {
std::string peer_of(lumo_connection_t connection) {
    return "uid " + std::to_string(lumo_connection_get_peer_uid(connection)) + ", pid " +
           std::to_string(lumo_connection_get_peer_pid(connection));
}
}  // namespace

void agent_server::state::on_client(lumo_connection_t client) {
    note_busy();
    if (verbose) agent_log("client connected (" + peer_of(client) + ")");
    // Both handlers run on the client's loop, as this one does. They hold the
    // state weakly and not the connection: a connection keeps its handlers,
    // so a handler holding it would keep it alive for ever.
    std::weak_ptr<state> weak = weak_from_this();
    lumo_connection_set_message_handler(client, [weak](lumo_object_t request) {
        if (auto self = weak.lock()) self->on_request(request);
    });
    lumo_connection_set_disconnect_handler(client, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->note_busy();
        if (self->verbose) agent_log("client disconnected");
    });
}

void agent_server::state::on_request(lumo_object_t request) {
    lumo_connection_t client = lumo_dictionary_get_remote_connection(request);
    lumo_ref reply = lumo_ref::adopt(lumo_dictionary_create_reply(request));
    if (!reply) {
        agent_log(log_priority::warning, "ignored a message that expects no reply (" + peer_of(client) + ")");
        return;
    }
    const std::shared_ptr<const policy> in_force = current.load(std::memory_order_acquire);
    const request_outcome outcome = answer_request(*in_force, request, reply.get());
    if (!outcome.answer) {
        agent_log(log_priority::warning, describe_outcome(outcome) + " (" + peer_of(client) + ")");
    } else if (verbose) {
        agent_log(describe_outcome(outcome));
    }
    lumo_connection_send_message(client, reply.get());
}

agent_server::agent_server(std::shared_ptr<const policy> policy, bool verbose) : state_(std::make_shared<state>()) {
    state_->current.store(std::move(policy));
    state_->verbose = verbose;
}

agent_server::~agent_server() { stop(); }

bool agent_server::start(std::string& error) {
    // The listener's handler runs on the client's loop for each client that
    // passed the credential check; it holds the state weakly, as above.
    // Clients are spread over LUMO_LISTENER_THREADS loops.
    lumo_listener_options options;
    options.loops = 0;
    std::weak_ptr<state> weak = state_;
    auto on_client = [weak](lumo_connection_t client) {
        if (auto self = weak.lock()) self->on_client(client);
    };
    if (std::getenv("LISTEN_FDS") != nullptr) {
        listener_ = lumo_listener_create_activated(lumo_get_main_queue(), on_client, options);
        if (!listener_) {
            error = "LISTEN_FDS is set, but no listening socket was handed to this process";
            return false;
        }
        agent_log("serving the socket handed over by socket activation");
        return true;
    }
    listener_ = lumo_listener_create(VelkMessageServicesAgentServiceName, lumo_get_main_queue(), on_client, options);
    if (!listener_) {
        error = std::string("cannot listen as ") + VelkMessageServicesAgentServiceName + " in " +
                lumo_settings_get().service_dir;
        return false;
    }
    agent_log(std::string("serving ") + VelkMessageServicesAgentServiceName + " in " + lumo_settings_get().service_dir);
    return true;
}

void agent_server::set_policy(std::shared_ptr<const policy> policy) {
    state_->current.store(std::move(policy), std::memory_order_release);
}

std::shared_ptr<const policy> agent_server::current_policy() const {
    return state_->current.load(std::memory_order_acquire);
}

size_t agent_server::client_count() const { return listener_ ? lumo_listener_get_client_count(listener_) : 0; }

agent_server::clock::time_point agent_server::last_busy() const {
    return clock::time_point(clock::duration(state_->last_busy.load(std::memory_order_relaxed)));
}

void agent_server::note_busy_if_clients() {
    if (client_count() > 0) state_->note_busy();
}

void agent_server::stop() {
    if (!listener_) return;
    lumo_listener_destroy(listener_);
    listener_ = nullptr;
}

}  // namespace velk::agent
