// SPDX-License-Identifier: Apache-2.0
// The serving side: accepting clients under a service name or on a socket
// handed over by socket activation.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdlib>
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
#include "service/owned_fd.h"
#include "service/peer_credentials.h"
#include "service/rate_limited_warning.h"
#include "service/service_path.h"
#include "service/unix_socket.h"

namespace lumo::service {

namespace {

// After running out of memory (or of descriptors with no reserve left to
// refuse with), accepting pauses this long instead of spinning on a backlog
// it cannot serve.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A worker loop a listener serves clients on, and how many it has now.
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

}  // namespace

class listener_state : public std::enable_shared_from_this<listener_state> {
public:
    // `socket` listens and is non-blocking.
    listener_state(lumo_queue_t queue, owned_fd socket, lumo_client_handler_t on_client, std::string label,
                   std::unique_ptr<created_socket_file> created, std::vector<client_loop> loops)
        : queue_(queue),
          loops_(std::move(loops)),
          socket_(std::move(socket)),
          on_client_(std::move(on_client)),
          label_(std::move(label)),
          created_(std::move(created)),
          limits_(connection_limits::from_settings(lumo_settings_get())),
          first_frame_timeout_(std::chrono::milliseconds(lumo_settings_get().first_frame_timeout_ms)),
          max_clients_(client_cap(lumo_settings_get().max_clients, cap_reason_)),
          reserve_(open_reserve_descriptor()) {}

    // Any thread.
    void start() {
        if (!lumo::queue::on_loop_thread(queue_)) {
            lumo::queue::post(queue_, [self = shared_from_this()] { self->start(); });
            return;
        }
        if (closed_) return;
        // Once: the watch reports the clients already waiting, and each new
        // one after; every readiness takes the whole backlog.
        watch_id_ = lumo::queue::loop_of(queue_).watch(socket_.get(),
                                                       [self = shared_from_this()](uint32_t) { self->on_ready(); });
        if (watch_id_ == 0) lumo_log_warning("lumo: listener %s stopped accepting: %s", label_, std::strerror(errno));
    }

    size_t client_count() const { return client_count_.load(std::memory_order_relaxed); }

    // The queue the listener accepts on; its loop owns the listener's state.
    lumo_queue_t queue() const { return queue_; }

    // Loop only.
    void close() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        if (closed_) return;
        closed_.store(true, std::memory_order_release);
        lumo::queue::event_loop& loop = lumo::queue::loop_of(queue_);
        loop.unwatch(watch_id_);
        socket_.reset();
        loop.cancel_timer(pause_);
        loop.cancel_timer(handshake_timer_);
        loop.cancel_timer(give_back_timer_);
        handshake_due_.clear();
        reserve_.reset();
        auto clients = std::move(clients_);
        clients_.clear();
        client_count_.store(0, std::memory_order_relaxed);
        for (auto& [core, client] : clients) {
            auto close_client = [core = core->shared_from_this(), handle = client.handle,
                                 flushed = flushed_](bool counted) {
                core->set_closed_hook(nullptr);
                if (counted) core->set_socket_closed_hook([flushed] { flushed->done_one(); });
                core->close_after_flush();
                lumo_release(handle);
            };
            if (core->queue() == queue_) {
                close_client(false);
                continue;
            }
            // On the client's own loop, after its admission there; destroy
            // waits for its socket to close.
            flushed_->add();
            lumo::queue::post(core->queue(), [close_client = std::move(close_client)] { close_client(true); });
        }
        if (created_) {
            struct stat st {};
            if (::lstat(created_->path.c_str(), &st) == 0 && st.st_dev == created_->device &&
                st.st_ino == created_->inode) {
                ::unlink(created_->path.c_str());
            }
        }
        on_client_ = nullptr;
    }

    // Any thread but a worker loop, after close: waits until every client
    // the listener closed on a worker loop has closed its socket (its queued
    // replies written), at most `seconds`.
    void wait_for_flushed_clients(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds));
        (void)flushed_->wait_until(deadline);
    }

private:
    void on_ready() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        if (closed_ || pause_) return;
        // Take every client waiting in the backlog now.
        for (;;) {
            const room_plan plan = plan_room();
            if (plan.action == room_action::wait) {
                wait_for_room(plan.until);
                return;
            }
            owned_fd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (fd) {
                if (plan.action == room_action::refuse) {
                    refuse_newest(fd,
                                  "it serves " + std::to_string(serving()) + " complete clients already, the most " +
                                      cap_reason_ + " allows",
                                  max_clients_);
                    continue;
                }
                if (plan.action == room_action::evict) evict(plan.victim, plan.since);
                admit(std::move(fd));
                if (closed_) return;
                continue;
            }
            const int failure = errno;
            if (failure == EAGAIN || failure == EWOULDBLOCK) break;
            if (failure == EINTR || failure == ECONNABORTED) continue;
            if ((failure == EMFILE || failure == ENFILE) && reserve_) {
                // The reserve descriptor makes room to take the newest
                // client off the backlog and close it.
                reserve_.reset();
                owned_fd refused(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const int accept_failure = errno;
                const bool took_one = static_cast<bool>(refused);
                if (took_one) {
                    refuse_newest(refused, std::string("out of descriptors (") + std::strerror(failure) + ")",
                                  serving());
                }
                // Once the refused client's descriptor is closed.
                reserve_ = open_reserve_descriptor();
                if (took_one) continue;
                if (accept_failure == EAGAIN || accept_failure == EWOULDBLOCK) break;
                if (accept_failure == EINTR || accept_failure == ECONNABORTED) continue;
            }
            lumo_log_warning("lumo: listener %s cannot accept a client: %s; pausing", label_, std::strerror(failure));
            // The backlog is still there: no new readiness would come for
            // it, so the pause ends in another look.
            pause_ = lumo::queue::loop_of(queue_).add_timer(std::chrono::steady_clock::now() + kAcceptPause,
                                                            [self = shared_from_this()] {
                                                                self->pause_ = {};
                                                                self->on_ready();
                                                            });
            return;
        }
    }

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

    room_plan plan_room() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        room_plan plan;
        if (serving() < max_clients_) return plan;
        const auto now = std::chrono::steady_clock::now();
        if (evicting_ >= kMostPendingEvictions) {
            // The descriptors of those on their way out are not free yet.
            plan.action = room_action::wait;
            plan.until = now + kAcceptPause;
            return plan;
        }
        plan.victim = oldest_incomplete(plan.since);
        if (plan.victim == nullptr) {
            plan.action = room_action::refuse;
        } else if (now - plan.since < kEvictableAfter) {
            plan.action = room_action::wait;
            plan.until = plan.since + kEvictableAfter;
        } else {
            plan.action = room_action::evict;
        }
        return plan;
    }

    // The client that has been incomplete longest (no handshake yet, or a
    // frame begun and not whole), and since when; null when every client
    // is complete. Looks at every client: it runs only at the cap.
    connection_core* oldest_incomplete(std::chrono::steady_clock::time_point& since) const {
        connection_core* oldest = nullptr;
        int64_t oldest_ticks = 0;
        for (const auto& [core, client] : clients_) {
            if (client.evicted) continue;
            const int64_t ticks = core->incomplete_since();
            if (ticks != 0 && (oldest == nullptr || ticks < oldest_ticks)) {
                oldest = core;
                oldest_ticks = ticks;
            }
        }
        since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(oldest_ticks));
        return oldest;
    }

    // Closes an incomplete client to give its place to a newcomer; its
    // place counts as free at once, its entry goes once it is gone.
    void evict(connection_core* core, std::chrono::steady_clock::time_point since) {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        auto found = clients_.find(core);
        if (found == clients_.end()) return;
        found->second.evicted = true;
        ++evicting_;
        uint64_t unsaid = 0;
        if (evictions_.allow(unsaid)) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      since);
            const std::string what = core->handshake_seen() ? "a frame begun " + std::to_string(waited.count()) +
                                                                   " ms ago is still not whole"
                                                             : "no handshake within " +
                                                                   std::to_string(waited.count()) + " ms";
            lumo_log_warning("lumo: listener %s closed %s to make room for a newcomer: %s, and all %lld places are "
                             "taken%s",
                             label_, core->label(), what, static_cast<long long>(max_clients_), unsaid_text(unsaid));
        }
        core->cancel();
    }

    // Stops taking newcomers until `until`, or until a client leaves; then
    // looks at the backlog again (no new readiness comes for the clients
    // already in it).
    void wait_for_room(std::chrono::steady_clock::time_point until) {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        waiting_for_room_ = true;
        pause_ = lumo::queue::loop_of(queue_).add_timer(until, [self = shared_from_this()] {
            self->pause_ = {};
            self->resume_after_room_wait();
        });
    }

    void resume_after_room_wait() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        if (!waiting_for_room_ || closed_) return;
        waiting_for_room_ = false;
        lumo::queue::loop_of(queue_).cancel_timer(pause_);
        on_ready();
    }

    // Closes a client just accepted, unserved, so that it learns at once
    // instead of waiting for a turn that may never come. A peer of this
    // user (or root) is told why first: "too many clients (N)".
    void refuse_newest(owned_fd& fd, const std::string& why, size_t clients) {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        peer_credentials peer;
        if (admit_peer(fd.get(), peer) == peer_admission::admitted) send_refusal(fd.get(), too_many_clients_text(clients));
        fd.reset();
        uint64_t unsaid = 0;
        if (refusals_.allow(unsaid)) {
            lumo_log_warning("lumo: listener %s refused the newest client (pid %d): %s%s", label_, peer.pid, why,
                             unsaid_text(unsaid));
        }
    }

    void admit(owned_fd fd) {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        peer_credentials peer;
        switch (admit_peer(fd.get(), peer)) {
            case peer_admission::admitted:
                break;
            case peer_admission::unknown:
                lumo_log_warning("lumo: listener %s refused a client: its credentials are unknown", label_);
                return;
            case peer_admission::refused:
                lumo_log_warning("lumo: listener %s refused a client of uid %lld (pid %d): neither this user nor root",
                                 label_, static_cast<long long>(peer.uid), peer.pid);
                return;
        }
        std::string client_label = "client pid " + std::to_string(peer.pid) + " of " + label_;
        const size_t loop = least_busy_loop();
        lumo_connection_t client =
            make_connection(loops_[loop].queue, fd.release(), peer, std::move(client_label), limits_);
        if (client == nullptr) return;
        connection_core* core = core_of(client);
        // Kept for this call: the handler below may destroy the listener,
        // which lets go of a client nobody else has retained.
        const std::shared_ptr<connection_core> keep = core->shared_from_this();
        clients_.emplace(core, served_client{client, loop, false});
        client_count_.store(clients_.size(), std::memory_order_relaxed);
        most_clients_ = std::max(most_clients_, clients_.size());
        ++loops_[loop].clients;
        hand_over(core, client);
        if (closed_) return;
        expect_handshake(keep);
    }

    size_t least_busy_loop() const {
        size_t best = 0;
        for (size_t i = 1; i < loops_.size(); ++i) {
            if (loops_[i].clients < loops_[best].clients) best = i;
        }
        return best;
    }

    // Starts a client on its loop: the client handler, then reading. On the
    // listener's own loop at once, on a worker loop in a closure there. The
    // handler runs from a copy, so that destroying the listener inside it
    // does not destroy the closure while it runs; the serving holds its own
    // reference to the handle, which the listener may let go of meanwhile.
    void hand_over(connection_core* core, lumo_connection_t client) {
        lumo_retain(client);
        auto serve = [self = shared_from_this(), keep = core->shared_from_this(), client, on_client = on_client_] {
            if (!self->closed_.load(std::memory_order_acquire)) {
                // Once the client is gone (after its disconnect notice), the
                // listener's own loop lets go of it.
                keep->set_closed_hook([weak = std::weak_ptr<listener_state>(self), core = keep.get(),
                                       queue = self->queue_] {
                    auto forget = [weak, core] {
                        if (auto listener = weak.lock()) listener->forget(core);
                    };
                    if (lumo::queue::on_loop_thread(queue)) {
                        forget();
                    } else {
                        lumo::queue::post(queue, std::move(forget));
                    }
                });
                if (on_client) on_client(client);
                if (!self->closed_.load(std::memory_order_acquire)) keep->start();
            }
            lumo_release(client);
        };
        if (core->queue() == queue_) {
            serve();
        } else {
            lumo::queue::post(core->queue(), std::move(serve));
        }
    }

    // A client that has not sent its handshake within the first-frame
    // timeout is closed. Deadlines come in admission order (the timeout is
    // the same for every client), so one timer serves them all.
    void expect_handshake(const std::shared_ptr<connection_core>& core) {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        if (first_frame_timeout_.count() == 0) return;
        handshake_due_.emplace_back(std::chrono::steady_clock::now() + first_frame_timeout_, core);
        arm_handshake_timer();
    }

    void arm_handshake_timer() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        if (handshake_timer_ || handshake_due_.empty() || closed_) return;
        handshake_timer_ = lumo::queue::loop_of(queue_).add_timer(
            handshake_due_.front().first, [self = shared_from_this()] { self->on_handshake_timer(); });
    }

    void on_handshake_timer() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        handshake_timer_ = {};  // spent
        if (closed_) return;
        const auto now = std::chrono::steady_clock::now();
        while (!handshake_due_.empty() && handshake_due_.front().first <= now) {
            std::weak_ptr<connection_core> weak = std::move(handshake_due_.front().second);
            handshake_due_.pop_front();
            std::shared_ptr<connection_core> core = weak.lock();
            if (!core) continue;
            // The handshake is the client's loop's to know.
            const lumo_queue_t client_queue = core->queue();
            lumo::queue::post(client_queue, [self = shared_from_this(), core = std::move(core)] {
                self->close_if_silent(*core);
            });
        }
        arm_handshake_timer();
    }

    // On the client's loop.
    void close_if_silent(connection_core& core) {
        LUMO_ASSERT_ON_QUEUE_THREAD(core.queue());
        if (core.hello_received() || core.cancelled()) return;
        uint64_t unsaid = 0;
        if (silent_.allow(unsaid)) {
            lumo_log_warning("lumo: listener %s closed %s: no handshake within %lld ms%s", label_, core.label(),
                             static_cast<long long>(first_frame_timeout_.count()), unsaid_text(unsaid));
        }
        core.cancel();
    }

    void forget(connection_core* core) {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        auto found = clients_.find(core);
        if (found == clients_.end()) return;
        const served_client client = found->second;
        clients_.erase(found);
        client_count_.store(clients_.size(), std::memory_order_relaxed);
        LUMO_ASSERT_INVARIANT(loops_[client.loop].clients > 0);
        --loops_[client.loop].clients;
        if (client.evicted) {
            LUMO_ASSERT_INVARIANT(evicting_ > 0);
            --evicting_;
        }
        lumo_release(client.handle);
        // A place is free: newcomers held back for want of one come in.
        resume_after_room_wait();
        if (crowd_gone()) give_back_memory_soon();
    }

    // A crowd came (kCrowdClients at once) and is down to a fraction.
    bool crowd_gone() const {
        return most_clients_ >= kCrowdClients && clients_.size() <= most_clients_ / kCrowdGoneFraction;
    }

    // Once the crowd's connections are gone for good, what they held goes
    // back to the system: soon after, and again once the crowd's handshake
    // deadlines (which keep a little of each connection) are over.
    void give_back_memory_soon() {
        LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
        if (give_back_armed_ || closed_) return;
        give_back_armed_ = true;
        give_back_rounds_ = first_frame_timeout_.count() > 0 ? 2 : 1;
        arm_give_back(std::chrono::milliseconds(kGiveBackDelayMs));
    }

    void arm_give_back(std::chrono::milliseconds delay) {
        give_back_timer_ = lumo::queue::loop_of(queue_).add_timer(
            std::chrono::steady_clock::now() + delay, [self = shared_from_this()] {
                self->give_back_timer_ = {};  // spent
                if (self->closed_) return;
                give_back_freed_memory();
                if (--self->give_back_rounds_ > 0) {
                    // The crowd's last handshake deadline is at most this far off.
                    self->arm_give_back(self->first_frame_timeout_);
                    return;
                }
                self->give_back_armed_ = false;
                self->most_clients_ = self->clients_.size();
            });
    }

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
};

}  // namespace lumo::service

struct lumo_listener {
    std::shared_ptr<lumo::service::listener_state> state;
    double flush_seconds = 0;
};

namespace lumo::service {

namespace {

// The loops `options` asks for: {queue} for one loop, else worker loops.
std::vector<client_loop> client_loops_for(lumo_queue_t queue, const lumo_listener_options& options) {
    const uint32_t loops = options.loops != 0 ? options.loops : lumo_settings_get().listener_threads;
    std::vector<client_loop> queues;
    if (loops <= 1) return {client_loop{queue, 0}};
    for (uint32_t i = 0; i < loops && i < lumo::queue::kMostWorkerQueues; ++i) {
        queues.push_back(client_loop{lumo::queue::worker_queue(i), 0});
    }
    return queues;
}

lumo_listener_t make_listener(lumo_queue_t queue, owned_fd fd, const lumo_client_handler_t& on_client,
                              std::string label, std::unique_ptr<created_socket_file> created,
                              const lumo_listener_options& options) {
    if (queue == nullptr) queue = lumo_get_main_queue();
    // Accepting runs until "would block": it must never wait in a call.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
        lumo_log_warning("lumo: cannot listen as %s: %s", label, std::strerror(errno));
        fd.reset();
        if (created) ::unlink(created->path.c_str());
        return nullptr;
    }
    auto listener = std::make_unique<lumo_listener>();
    listener->flush_seconds = options.flush_seconds;
    listener->state = std::make_shared<listener_state>(queue, std::move(fd), on_client, std::move(label),
                                                       std::move(created), client_loops_for(queue, options));
    listener->state->start();
    return listener.release();
}

// LISTEN_PID and LISTEN_FDS as socket activation sets them: for this
// process, with at least one descriptor. The variables are removed so that
// children do not take the socket for theirs.
bool activation_offered() {
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* fds_text = std::getenv("LISTEN_FDS");
    if (pid_text == nullptr || fds_text == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(pid_text, &end, 10);
    const bool pid_ok = errno == 0 && end != pid_text && *end == '\0' && pid == static_cast<long long>(::getpid());
    if (!pid_ok) return false;
    errno = 0;
    const long long fds = std::strtoll(fds_text, &end, 10);
    const bool fds_ok = errno == 0 && end != fds_text && *end == '\0' && fds >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return fds_ok;
}

std::string bound_path(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
        return "an activated socket";
    }
    return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}

}  // namespace

}  // namespace lumo::service

using namespace lumo::service;

lumo_listener_t lumo_listener_create(const char* service_name, lumo_queue_t queue,
                                     const lumo_client_handler_t& on_client, const lumo_listener_options& options) {
    std::string path;
    if (!socket_path_for_service(service_name, "listen as", path)) return nullptr;
    owned_fd fd;
    std::string why;
    if (!listen_at_path(path, fd, why)) {
        lumo_log_warning("lumo: cannot listen as service %s at %s: %s", service_name, path, why);
        return nullptr;
    }
    auto created = std::make_unique<created_socket_file>();
    created->path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        created->device = st.st_dev;
        created->inode = st.st_ino;
    }
    return make_listener(queue, std::move(fd), on_client, service_name, std::move(created), options);
}

lumo_listener_t lumo_listener_create_activated(lumo_queue_t queue, const lumo_client_handler_t& on_client,
                                               const lumo_listener_options& options) {
    if (!activation_offered()) return nullptr;
    // The first handed-over descriptor is always 3.
    constexpr int kFirstActivatedFd = 3;
    std::string why;
    if (!is_listening_unix_stream(kFirstActivatedFd, why)) {
        lumo_log_warning("lumo: the activated socket (fd 3) is unusable: %s", why);
        return nullptr;
    }
    const int flags = ::fcntl(kFirstActivatedFd, F_GETFD);
    if (flags >= 0) (void)::fcntl(kFirstActivatedFd, F_SETFD, flags | FD_CLOEXEC);
    return make_listener(queue, owned_fd(kFirstActivatedFd), on_client, bound_path(kFirstActivatedFd), nullptr,
                         options);
}

size_t lumo_raise_descriptor_limit(void) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            lumo_log_warning("lumo: cannot raise the descriptor limit from %lld to %lld: %s",
                             static_cast<long long>(limit.rlim_cur), static_cast<long long>(limit.rlim_max),
                             std::strerror(errno));
        }
    }
    constexpr rlim_t kLargest = static_cast<rlim_t>(SIZE_MAX);
    return static_cast<size_t>(limit.rlim_cur < kLargest ? limit.rlim_cur : kLargest);
}

size_t lumo_listener_get_client_count(lumo_listener_t listener) {
    return listener != nullptr ? listener->state->client_count() : 0;
}

void lumo_listener_destroy(lumo_listener_t listener) {
    std::unique_ptr<lumo_listener> owned(listener);
    if (!owned) return;
    LUMO_ASSERT_ON_QUEUE_THREAD(owned->state->queue());
    owned->state->close();
    owned->state->wait_for_flushed_clients(owned->flush_seconds);
}
