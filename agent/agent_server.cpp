// SPDX-License-Identifier: Apache-2.0
#include "agent_server.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "activated_socket.h"
#include "agent_log.h"
#include "agent_status.h"
#include "answer_times.h"
#include "monitor_event.h"
#include "monitor_hub.h"
#include "built_in_policy.h"
#include "lumo/lumo_encoded.h"
#include "lumo/lumo_queue_turn.h"
#include "lumo/lumo_settings.h"
#include "lumo/lumo_ref.h"
#include "policy_slot.h"
#include "protocol/agent_vocabulary.h"
#include "request_answer.h"

#ifndef VELK_AGENT_VERSION
#define VELK_AGENT_VERSION "unknown"
#endif

namespace velk::agent {

struct agent_server::state : std::enable_shared_from_this<agent_server::state> {
    // What the clients make the agent hold, all together: their unsent
    // replies and frames begun (the listener counts them) and the monitors'
    // queues (shares of it). LUMO_MEMORY_BUDGET_BYTES. Before the monitors,
    // which take their shares from it.
    const std::unique_ptr<lumo_memory_budget, void (*)(lumo_memory_budget_t)> budget{
        lumo_memory_budget_create(0), lumo_memory_budget_destroy};
    // Read by every request, on any loop; replaced whole on reload.
    policy_slot current;
    bool verbose = false;  // fixed before serving starts
    // clock::time_point's count, so that loops and the main loop share it
    // without a lock.
    std::atomic<clock::rep> last_busy{clock::now().time_since_epoch().count()};
    // For status requests, which any loop may answer.
    const clock::time_point started = clock::now();
    request_counters counters;
    answer_times times;
    monitor_hub monitors{budget.get()};
    // The listener while serving: a status request on a worker loop may ask
    // it for its clients while the main loop stops it.
    std::mutex listener_mutex;
    lumo_listener_t listener = nullptr;  // guarded by listener_mutex
    std::mutex reload_mutex;
    std::string last_reload_error;  // guarded by reload_mutex

    void set_listener(lumo_listener_t serving) {
        std::lock_guard<std::mutex> lock(listener_mutex);
        listener = serving;
    }

    void note_busy() { last_busy.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    void on_client(lumo_connection_t client);
    void on_request(lumo_object_t request);
    status_report report(const policy& in_force);
    activity_report activity();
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
    // Both handlers run on the client's loop, as this one does. They do not
    // hold the connection: a connection keeps its handlers, so a handler
    // holding it would keep it alive for ever. The message handler holds the
    // state itself (which holds no connection), so that a request reaches it
    // without locking a weak reference; the state outlives the server only
    // as long as a client's handler does, which the listener's end drops.
    std::weak_ptr<state> weak = weak_from_this();
    lumo_connection_set_message_handler(client, [self = shared_from_this()](lumo_object_t request) {
        self->on_request(request);
    });
    // The connection is named only to find its monitor, never used: the hub
    // holds its own reference while the monitor is attached.
    lumo_connection_set_disconnect_handler(client, [weak, client] {
        auto self = weak.lock();
        if (!self) return;
        self->monitors.detach(client);
        self->note_busy();
        if (self->verbose) agent_log("client disconnected");
    });
}

namespace {

// Where the calling thread's last answer ended, and in which wake-up of its
// loop; turn 0: unknown (a request that was not answered came since).
struct answer_end {
    uint64_t turn = 0;
    agent_server::clock::time_point at;
};
thread_local answer_end last_answer_end;

// When the answer to a request begins: where the thread's previous answer
// ended when it ended in this same wake-up (the frames of one read are
// answered one after the other), else the clock now. So a request costs
// one clock reading, not two, and its time is still its own: from the end
// of the answer before it, which leaves only the platform's handing over
// of the next frame (and, for the first request of another connection in
// the same wake-up, reading that connection's frames) in between.
agent_server::clock::time_point answer_started() {
    const uint64_t turn = lumo_queue_get_turn();
    const answer_end last = std::exchange(last_answer_end, answer_end{});
    if (turn != 0 && turn == last.turn) return last.at;
    return agent_server::clock::now();
}

void answer_ended(agent_server::clock::time_point at) { last_answer_end = answer_end{lumo_queue_get_turn(), at}; }

}  // namespace

void agent_server::state::on_request(lumo_object_t request) {
    const clock::time_point came = answer_started();
    lumo_connection_t client = lumo_dictionary_get_remote_connection(request);
    if (!lumo_message_expects_reply(request)) {
        agent_log(log_priority::warning, "ignored a message that expects no reply (" + peer_of(client) + ")");
        return;
    }
    const std::shared_ptr<const policy>& in_force = current.current();
    const request_outcome outcome = read_request(*in_force, request);
    // A route or expire answer leaves as the bytes encoded when the policy
    // was read; anything else is written into a reply dictionary.
    const policy_answer* answer = outcome.answer;
    const bool encoded = answer != nullptr && answer->encoded_reply;
    lumo_ref reply;
    if (!encoded) {
        reply = lumo_ref::adopt(lumo_dictionary_create_reply(request));
        // The status writer captures one reference, so that the
        // std::function it becomes keeps it in place (no heap call).
        const struct {
            state& self;
            const policy& in_force;
            lumo_object_t request;
        } asked{*this, *in_force, request};
        write_reply(
            outcome,
            [&asked](lumo_object_t status) {
                write_status(status, asked.self.report(asked.in_force));
                if (lumo_dictionary_get_int64(asked.request, protocol::kStatusActivityKey) != 0) {
                    write_activity(status, asked.self.activity());
                }
            },
            reply.get());
    }
    if (outcome.answered && *outcome.fields.command == protocol::command::monitor) {
        // Not a question: the hub answers it, now or when events come.
        monitors.poll(client, std::move(reply));
        return;
    }
    counters.count(outcome);
    if (!outcome.answered) {
        agent_log(log_priority::warning, describe_outcome(outcome) + " (" + peer_of(client) + ")");
    } else if (verbose) {
        agent_log(describe_outcome(outcome));
    }
    if (encoded) {
        lumo_connection_send_encoded_reply(request, answer->encoded_reply.get());
    } else {
        lumo_connection_send_message(client, reply.get());
    }
    const clock::time_point answered = clock::now();
    answer_ended(answered);
    const uint64_t micros =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(answered - came).count());
    if (outcome.answered) times.record(*outcome.fields.command, micros, answered);
    // Everything a monitor sees is copied only when one is attached.
    if (monitors.any()) monitors.publish(outcome, lumo_connection_get_peer_pid(client), came, micros);
}

activity_report agent_server::state::activity() {
    activity_report a;
    read_answers(counters, a);
    a.monitors = monitors.attached();
    {
        std::lock_guard<std::mutex> lock(listener_mutex);
        const lumo_listener_counts turned = lumo_listener_get_counts(listener);
        a.refused_cap = turned.refused_newest;
        a.refused_other_user = turned.refused_user;
        a.closed_deadline = turned.closed_silent;
        a.closed_slow_reader = turned.closed_slow_reader;
    }
    const lumo_memory_budget_figures memory = lumo_memory_budget_get_figures(budget.get());
    a.closed_over_budget = memory.closed;
    a.memory_budget = memory.limit;
    a.memory_held = memory.held;
    a.memory_most_held = memory.most_held;
    const clock::time_point now = clock::now();
    const std::pair<protocol::command, activity_report::times*> kinds[] = {
        {protocol::command::route, &a.route}, {protocol::command::expire, &a.expire},
        {protocol::command::status, &a.status}};
    for (const auto& [kind, into] : kinds) {
        const answer_times::summary s = times.read(kind, now);
        *into = activity_report::times{s.count, s.p50, s.p99, s.max};
    }
    return a;
}

status_report agent_server::state::report(const policy& in_force) {
    status_report r;
    r.version = VELK_AGENT_VERSION;
    r.pid = ::getpid();
    r.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started).count();
    {
        std::lock_guard<std::mutex> lock(listener_mutex);
        r.clients = listener ? lumo_listener_get_client_count(listener) : 0;
    }
    read_counters(counters, r);
    r.policy_source = in_force.source == built_in_source ? velk::protocol::kStatusBuiltInSource : in_force.source;
    r.policy_loaded = in_force.loaded_at;
    std::lock_guard<std::mutex> lock(reload_mutex);
    r.last_reload_error = last_reload_error;
    return r;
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
    options.memory_budget = state_->budget.get();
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
        state_->set_listener(listener_);
        // Named, so that the log says where clients reach this agent (the
        // socket unit's path, not the service directory's).
        const std::string path = activated_socket_path();
        agent_log("serving the socket handed over by socket activation, " + (path.empty() ? "unnamed" : path));
        return true;
    }
    listener_ = lumo_listener_create(VelkMessageServicesAgentServiceName, lumo_get_main_queue(), on_client, options);
    if (!listener_) {
        error = std::string("cannot listen as ") + VelkMessageServicesAgentServiceName + " in " +
                lumo_settings_get().service_dir;
        return false;
    }
    state_->set_listener(listener_);
    agent_log(std::string("serving ") + VelkMessageServicesAgentServiceName + " in " + lumo_settings_get().service_dir);
    return true;
}

void agent_server::set_policy(std::shared_ptr<const policy> policy) {
    state_->current.store(std::move(policy));
}

void agent_server::set_reload_error(std::string error) {
    std::lock_guard<std::mutex> lock(state_->reload_mutex);
    state_->last_reload_error = std::move(error);
}

std::shared_ptr<const policy> agent_server::current_policy() const {
    return state_->current.load();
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
    state_->set_listener(nullptr);
    lumo_listener_destroy(listener_);
    listener_ = nullptr;
}

}  // namespace velk::agent
