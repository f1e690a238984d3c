// SPDX-License-Identifier: Apache-2.0
// The state behind a lumo_listener_t: its listening socket, the clients it
// serves and on which loop, and its timers. Accepting and admission are in
// listener_accept.cpp, serving and closing the clients in
// listener_clients.cpp, the lumo_listener_* calls in listener.cpp.
//
// Threads: the listener's state belongs to its queue's loop (checked by
// LUMO_ASSERT_ON_QUEUE_THREAD); the worker loops reach it only through
// closures posted to that queue, and read closed_ and client_count_.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/platform_log.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_settings.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "queue/worker_queues.h"
#include "service/client_admission.h"
#include "service/connection_object.h"
#include "service/countdown.h"
#include "service/freed_memory.h"
#include "service/memory_budget.h"
#include "service/owned_fd.h"
#include "service/peer_credentials.h"
#include "service/rate_limited_warning.h"

namespace lumo::service {

// After running out of memory (or of descriptors with no reserve left to
// refuse with), accepting pauses this long instead of spinning on a backlog
// it cannot serve.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// A loop a listener serves clients on, and how many it has now.
struct client_loop {
    lumo_queue_t queue;
    size_t clients;
};

// The socket file a listener made, so that it removes that file and not
// one a successor has put in its place since.
struct created_socket_file {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

class listener_state : public std::enable_shared_from_this<listener_state> {
public:
    // `socket` listens and is non-blocking.
    listener_state(lumo_queue_t queue, owned_fd socket, lumo_client_handler_t on_client, std::string label,
                   std::unique_ptr<created_socket_file> created, std::vector<client_loop> loops,
                   std::shared_ptr<memory_budget> budget)
        : queue_(queue),
          loops_(std::move(loops)),
          socket_(std::move(socket)),
          on_client_(std::move(on_client)),
          label_(std::move(label)),
          created_(std::move(created)),
          limits_(connection_limits::from_settings(lumo_settings_get())),
          budget_(std::move(budget)),
          first_frame_timeout_(std::chrono::milliseconds(lumo_settings_get().first_frame_timeout_ms)),
          max_clients_(client_cap(lumo_settings_get().max_clients, cap_reason_)),
          reserve_(open_reserve_descriptor()) {}

    // Any thread.
    void start();

    size_t client_count() const { return client_count_.load(std::memory_order_relaxed); }

    // What lumo_listener_get_counts reports. Any thread.
    lumo_listener_counts counts() const {
        lumo_listener_counts out;
        out.refused_newest = counts_.refused_newest.load(std::memory_order_relaxed);
        out.refused_user = counts_.refused_user.load(std::memory_order_relaxed);
        out.closed_silent = counts_.closed_silent.load(std::memory_order_relaxed);
        out.closed_slow_reader = connections_lost_for_not_reading();
        return out;
    }

    // The queue the listener accepts on; its loop owns the listener's state.
    lumo_queue_t queue() const { return queue_; }

    // Loop only.
    void close();

    // Any thread but a worker loop, after close: waits until every client
    // the listener closed on a worker loop has closed its socket (its queued
    // replies written), at most `seconds`.
    void wait_for_flushed_clients(double seconds);

private:
    void on_ready();

    // Clients served now, not counting those closed to make room and not
    // yet gone.
    size_t serving() const { return clients_.size() - evicting_; }

    // What to do about the next newcomer before it is taken off the
    // backlog.
    enum class room_action : uint8_t {
        admit,   // a place is free
        evict,   // the cap is reached: `victim` makes room
        refuse,  // every place is held by a complete client
        wait,    // room will come (an eviction finishing, or a young
                 // incomplete client growing old enough): until `until`
    };
    struct room_plan {
        room_action action = room_action::admit;
        connection_core* victim = nullptr;
        std::chrono::steady_clock::time_point until;  // wait: at the latest
        std::chrono::steady_clock::time_point since;  // evict: the victim's
    };

    room_plan plan_room();

    // The client that has been incomplete longest (no handshake yet, or a
    // frame begun and not whole), and since when; null when every client
    // is complete. Looks at every client: it runs only at the cap.
    connection_core* oldest_incomplete(std::chrono::steady_clock::time_point& since) const;

    // Closes an incomplete client to give its place to a newcomer; its
    // place counts as free at once, its entry goes once it is gone.
    void evict(connection_core* core, std::chrono::steady_clock::time_point since);

    // Stops taking newcomers until `until`, or until a client leaves; then
    // looks at the backlog again (no new readiness comes for the clients
    // already in it).
    void wait_for_room(std::chrono::steady_clock::time_point until);

    void resume_after_room_wait();

    // Closes a client just accepted, unserved, so that it learns at once
    // instead of waiting for a turn that may never come. A peer of this
    // user (or root) is told why first: "too many clients (N)".
    void refuse_newest(owned_fd& fd, const std::string& why, size_t clients);

    void admit(owned_fd fd);

    size_t least_busy_loop() const;

    // Starts a client on its loop: the client handler, then reading. On the
    // listener's own loop at once, on a worker loop in a closure there. The
    // handler runs from a copy, so that destroying the listener inside it
    // does not destroy the closure while it runs; the serving holds its own
    // reference to the handle, which the listener may let go of meanwhile.
    void hand_over(connection_core* core, lumo_connection_t client);

    // A client that has not sent its handshake within the first-frame
    // timeout is closed. Deadlines come in admission order (the timeout is
    // the same for every client), so one timer serves them all.
    void expect_handshake(const std::shared_ptr<connection_core>& core);

    void arm_handshake_timer();

    void on_handshake_timer();

    // On the client's loop.
    void close_if_silent(connection_core& core);

    void forget(connection_core* core);

    // A crowd came (kCrowdClients at once) and is down to a fraction.
    bool crowd_gone() const;

    // Once the crowd's connections are gone for good, what they held goes
    // back to the system: soon after, and again once the crowd's handshake
    // deadlines (which keep a little of each connection) are over.
    void give_back_memory_soon();

    void arm_give_back(std::chrono::milliseconds delay);

    struct served_client {
        lumo_connection_t handle;
        size_t loop;   // index in loops_
        bool evicted;  // closed to make room, not gone yet
    };

    const lumo_queue_t queue_;
    // The loops the clients are served on: {queue_} for one loop, else the
    // worker loops. One path serves both.
    std::vector<client_loop> loops_;
    owned_fd socket_;  // the listening socket; loop only
    uint64_t watch_id_ = 0;
    lumo_client_handler_t on_client_;
    const std::string label_;
    const std::unique_ptr<created_socket_file> created_;
    const connection_limits limits_;
    // What every client's buffers count into.
    const std::shared_ptr<memory_budget> budget_;
    const std::chrono::milliseconds first_frame_timeout_;  // 0: off
    std::string cap_reason_;  // what set max_clients_, for the refusal line
    const size_t max_clients_;
    // Set while accepting pauses (out of memory or descriptors, or waiting
    // for room at the cap).
    lumo::queue::event_loop::timer_id pause_;
    lumo::queue::event_loop::timer_id handshake_timer_;
    lumo::queue::event_loop::timer_id give_back_timer_;
    bool give_back_armed_ = false;
    int give_back_rounds_ = 0;  // memory is given back this many more times
    // The most clients served at once since memory was last given back.
    size_t most_clients_ = 0;
    // Clients whose handshake is awaited, oldest first, with their deadlines.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<connection_core>>> handshake_due_;
    owned_fd reserve_;
    rate_limited_warning refusals_;
    rate_limited_warning silent_;
    rate_limited_warning evictions_;
    size_t evicting_ = 0;  // clients with `evicted` set
    bool waiting_for_room_ = false;  // accepting stopped until room comes
    // Set on the listener's loop by close(); read there and by the worker
    // loops' serving closures.
    std::atomic<bool> closed_{false};
    // The listener's own reference to each client it serves.
    std::unordered_map<connection_core*, served_client> clients_;
    // Clients closed on worker loops whose sockets destroy waits to close.
    const std::shared_ptr<countdown> flushed_ = std::make_shared<countdown>();
    std::atomic<size_t> client_count_{0};
    // Counted on whichever loop refuses or closes, read from any thread.
    struct {
        std::atomic<uint64_t> refused_newest{0};
        std::atomic<uint64_t> refused_user{0};
        std::atomic<uint64_t> closed_silent{0};
    } counts_;
};

}  // namespace lumo::service
