// SPDX-License-Identifier: Apache-2.0
// A listener serving its clients: each started on its loop (the listener's
// own, or a worker loop), the handshake deadline, forgetting those gone,
// giving back a crowd's memory, and closing them all.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "contract/assert.h"
#include "log/platform_log.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/listener_state.h"

namespace lumo::service {

// Moves itself to the queue's thread when called from another one, since the watch belongs to that
// loop.
void listener_state::start() {
    if (!lumo::queue::on_loop_thread(queue_)) {
        lumo::queue::post(queue_, [self = shared_from_this()] { self->start(); });
        return;
    }
    // A posted start may run after the listener was destroyed; it must not watch a closed socket.
    if (closed_) return;
    // Once: the watch reports the clients already waiting, and each new
    // one after; every readiness takes the whole backlog.
    watch_id_ = lumo::queue::loop_of(queue_).watch(socket_.get(),
                                                   [self = shared_from_this()](uint32_t) { self->on_ready(); });
    if (watch_id_ == 0) lumo_log_warning("listener %s stopped accepting: %s", label_, std::strerror(errno));
}

// Ends accepting, then lets each client flush and close on its own loop. The timers and the watch
// hold references to this state, so cancelling them also lets it be freed. A second call does
// nothing.
void listener_state::close() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (closed_) return;
    // Pairs with the acquire loads in hand_over(): a client still queued on a worker loop sees the
    // flag and is not served.
    closed_.store(true, std::memory_order_release);
    lumo::queue::event_loop& loop = lumo::queue::loop_of(queue_);
    // Unwatched while the descriptor is still open; once it is closed, the kernel may give its
    // number to something else.
    loop.unwatch(watch_id_);
    socket_.reset();
    loop.cancel_timer(pause_);
    loop.cancel_timer(handshake_timer_);
    loop.cancel_timer(give_back_timer_);
    handshake_due_.clear();
    reserve_.reset();
    // Moved out first, so that a forget() arriving meanwhile finds no entry and cannot change the
    // map being walked. The clear() makes the moved-from map certainly empty.
    auto clients = std::move(clients_);
    clients_.clear();
    client_count_.store(0, std::memory_order_relaxed);
    for (auto& [core, client] : clients) {
        auto close_client = [core = core->shared_from_this(), handle = client.handle,
                             flushed = flushed_](bool counted) {
            // No forget() is wanted any more: the release below drops the listener's reference in
            // its place.
            core->set_closed_hook(nullptr);
            if (counted) core->set_socket_closed_hook([flushed] { flushed->done_one(); });
            core->close_after_flush();
            lumo_release(handle);
        };
        if (core->queue() == queue_) {
            // Not counted, because the wait blocks this very thread, and a socket that this loop
            // has still to close could never end it.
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
        // Unlinks only the file this listener bound: a newer listener may have put its own socket
        // at the same path.
        if (::lstat(created_->path.c_str(), &st) == 0 && st.st_dev == created_->device &&
            st.st_ino == created_->inode) {
            ::unlink(created_->path.c_str());
        }
    }
    // Frees what the handler captured; client tasks still queued hold copies of their own.
    on_client_ = nullptr;
}

// Waits until every counted socket is closed or the time is up, and returns either way. A negative
// time counts as 0, and 0.25 gives a deadline 250 ms away.
void listener_state::wait_for_flushed_clients(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds));
    (void)flushed_->wait_until(deadline);
}

void listener_state::hand_over(connection_core* core, lumo_connection_t client) {
    // A reference for the task itself, released at its end, since close() may drop the listener's
    // own before the task has run.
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
            // Asked again because the handler may have destroyed the listener, or another thread
            // may have while it ran.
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

// A timeout of 0 means no deadline. Each entry is the current time plus the same timeout, so
// appending keeps the list in order of deadline and one timer, set for the front, serves them all.
// Entries are weak and do not keep a departed client alive.
void listener_state::expect_handshake(const std::shared_ptr<connection_core>& core) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (first_frame_timeout_.count() == 0) return;
    handshake_due_.emplace_back(std::chrono::steady_clock::now() + first_frame_timeout_, core);
    arm_handshake_timer();
}

void listener_state::arm_handshake_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (handshake_timer_ || handshake_due_.empty() || closed_) return;
    handshake_timer_ = lumo::queue::loop_of(queue_).add_timer(
        handshake_due_.front().first, [self = shared_from_this()] { self->on_handshake_timer(); });
}

void listener_state::on_handshake_timer() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Emptied first, or arm_handshake_timer() below would take it for a pending timer and never
    // set the next one.
    handshake_timer_ = {};  // spent
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    // Takes every deadline that has passed: with entries due at 1000, 1040 and 1200 ms and the
    // timer running at 1045, two are taken and the timer is set again for 1200. Clients that did
    // shake hands pass through here as well; close_if_silent() lets them be.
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

void listener_state::close_if_silent(connection_core& core) {
    LUMO_ASSERT_ON_QUEUE_THREAD(core.queue());
    if (core.completeness().hello_received() || core.cancelled()) return;
    counts_.closed_silent.fetch_add(1, std::memory_order_relaxed);
    uint64_t unsaid = 0;
    if (silent_.allow(unsaid)) {
        lumo_log_warning("listener %s closed %s: no handshake within %lld ms%s", label_, core.label(),
                         static_cast<long long>(first_frame_timeout_.count()), unsaid_text(unsaid));
    }
    core.cancel();
}

// Undoes admit() for a client that is gone: its place, its loop's count, its eviction mark and the
// listener's reference. After close(), or on a second call, the entry is missing and nothing
// happens.
void listener_state::forget(connection_core* core) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    auto found = clients_.find(core);
    if (found == clients_.end()) return;
    // Copied because the erase destroys the entry, and its loop, mark and handle are needed below.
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
    // Asked after the newcomers came in, so that they count. That call may also have closed the
    // listener, which give_back_memory_soon() checks.
    if (crowd_gone()) give_back_memory_soon();
}

bool listener_state::crowd_gone() const {
    // With the constants as they are, a peak of 64 counts as gone at 8 clients or fewer, and a
    // peak of 100 at 12 (the division rounds down). A peak of 63 never counts.
    return most_clients_ >= kCrowdClients && clients_.size() <= most_clients_ / kCrowdGoneFraction;
}

void listener_state::give_back_memory_soon() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // While a round is pending, further departures change nothing; the timer already set covers
    // them.
    if (give_back_armed_ || closed_) return;
    give_back_armed_ = true;
    // With a handshake timeout of 5000 ms, the rounds come 200 ms and 5200 ms from now; without
    // one, the first is enough.
    give_back_rounds_ = first_frame_timeout_.count() > 0 ? 2 : 1;
    arm_give_back(std::chrono::milliseconds(kGiveBackDelayMs));
}

void listener_state::arm_give_back(std::chrono::milliseconds delay) {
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
            // The peak starts over from those still here, so the next round needs a new crowd, not
            // each further departure.
            self->most_clients_ = self->clients_.size();
        });
}

}  // namespace lumo::service
