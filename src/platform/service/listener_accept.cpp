// SPDX-License-Identifier: Apache-2.0
// A listener taking its clients: the whole backlog on each readiness, the
// credential check, and room at the cap (an incomplete client evicted, a
// newcomer refused or held back).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "log/platform_log.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/listener_state.h"

namespace lumo::service {

// Decides about room before each accept, because a client that must wait is better left in the
// kernel's backlog than taken. Does nothing while pause_ is set; the pause's timer, or forget()
// when the wait was for room, calls it again.
void listener_state::on_ready() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (closed_ || pause_) return;
    // Take every client waiting in the backlog now.
    for (;;) {
        const room_plan plan = plan_room();
        if (plan.action == room_action::wait) {
            wait_for_room(plan.until);
            return;
        }
        // The accepted socket is non-blocking and close-on-exec from the start, with no moment in
        // between when a child could inherit it.
        owned_fd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd) {
            if (plan.action == room_action::refuse) {
                refuse_newest(fd,
                              "it serves " + std::to_string(serving()) + " complete clients already, the most " +
                                  cap_reason_ + " allows",
                              max_clients_);
                continue;
            }
            // Only now, with a newcomer in hand, does the victim lose its place; had the backlog
            // been empty, nobody would have been evicted.
            if (plan.action == room_action::evict) evict(plan.victim, plan.since);
            admit(std::move(fd));
            // The client handler runs inside admit() when the client shares this loop, and it may
            // destroy the listener; the socket is then gone.
            if (closed_) return;
            continue;
        }
        // Saved at once, since the calls below overwrite errno, and both the refusal text and the
        // final warning need this first cause.
        const int failure = errno;
        if (failure == EAGAIN || failure == EWOULDBLOCK) break;
        // A signal, or a client that hung up while queued, says nothing about the rest of the
        // backlog.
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
            // The next round tries an ordinary accept again. If the reserve could not be reopened,
            // the test above fails then and the listener pauses instead of spinning.
            if (took_one) continue;
            if (accept_failure == EAGAIN || accept_failure == EWOULDBLOCK) break;
            if (accept_failure == EINTR || accept_failure == ECONNABORTED) continue;
        }
        lumo_log_warning("listener %s cannot accept a client: %s; pausing", label_, std::strerror(failure));
        // The backlog is still there: no new readiness would come for
        // it, so the pause ends in another look.
        pause_ = lumo::queue::loop_of(queue_).add_timer(std::chrono::steady_clock::now() + kAcceptPause,
                                                        [self = shared_from_this()] {
                                                            // Cleared before on_ready(), which would otherwise
                                                            // see a pause and return at once.
                                                            self->pause_ = {};
                                                            self->on_ready();
                                                        });
        return;
    }
}

// Chooses what happens to the next newcomer. Below the cap the plan goes back as constructed. At
// the cap it refuses when every client is complete or already evicted, evicts the longest
// incomplete one once it has had kEvictableAfter, and otherwise waits until that moment.
listener_state::room_plan listener_state::plan_room() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    room_plan plan;
    if (serving() < max_clients_) return plan;
    const auto now = std::chrono::steady_clock::now();
    if (evicting_ >= kMostPendingEvictions) {
        // The descriptors of those on their way out are not free yet.
        plan.action = room_action::wait;
        // An upper bound: forget() ends the wait sooner when a client's place comes free.
        plan.until = now + kAcceptPause;
        return plan;
    }
    plan.victim = oldest_incomplete(plan.since);
    if (plan.victim == nullptr) {
        plan.action = room_action::refuse;
    } else if (now - plan.since < kEvictableAfter) {
        plan.action = room_action::wait;
        // Counted from when the victim became incomplete, not from now: with T for that time, the
        // next look comes at T + kEvictableAfter, when it has become evictable.
        plan.until = plan.since + kEvictableAfter;
    } else {
        plan.action = room_action::evict;
    }
    return plan;
}

// A linear search over the clients. An incomplete_since() of 0 marks a client with nothing
// pending. Evicted clients stay in clients_ until forget() and are skipped, or one would be picked
// twice. When it returns null, `since` is just the clock's epoch and means nothing.
connection_core* listener_state::oldest_incomplete(std::chrono::steady_clock::time_point& since) const {
    connection_core* oldest = nullptr;
    int64_t oldest_ticks = 0;
    for (const auto& [core, client] : clients_) {
        if (client.evicted) continue;
        const int64_t ticks = core->completeness().incomplete_since();
        if (ticks != 0 && (oldest == nullptr || ticks < oldest_ticks)) {
            oldest = core;
            oldest_ticks = ticks;
        }
    }
    since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(oldest_ticks));
    return oldest;
}

void listener_state::evict(connection_core* core, std::chrono::steady_clock::time_point since) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    auto found = clients_.find(core);
    if (found == clients_.end()) return;
    // Marked and counted before cancel(), so that forget(), whenever it comes, finds the mark and
    // takes evicting_ down again. The entry itself stays in clients_ until then.
    found->second.evicted = true;
    ++evicting_;
    uint64_t unsaid = 0;
    // Limits only the log line; the client is cancelled either way.
    if (evictions_.allow(unsaid)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  since);
        const std::string what = core->completeness().handshake_seen()
                                     ? "a frame begun " + std::to_string(waited.count()) + " ms ago is still not whole"
                                     : "no handshake within " + std::to_string(waited.count()) + " ms";
        lumo_log_warning("listener %s closed %s to make room for a newcomer: %s, and all %lld places are "
                         "taken%s",
                         label_, core->label(), what, static_cast<long long>(max_clients_), unsaid_text(unsaid));
    }
    core->cancel();
}

void listener_state::wait_for_room(std::chrono::steady_clock::time_point until) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Tells this pause from the one after a failed accept: a departing client may cut this one
    // short, but not the other.
    waiting_for_room_ = true;
    pause_ = lumo::queue::loop_of(queue_).add_timer(until, [self = shared_from_this()] {
        self->pause_ = {};
        self->resume_after_room_wait();
    });
}

// Reached from the wait's own timer or from forget(), whichever is first. The flag is cleared
// here, so the later of the two does nothing. When forget() was first, the timer is still armed
// and has to be cancelled.
void listener_state::resume_after_room_wait() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!waiting_for_room_ || closed_) return;
    waiting_for_room_ = false;
    lumo::queue::loop_of(queue_).cancel_timer(pause_);
    on_ready();
}

void listener_state::refuse_newest(owned_fd& fd, const std::string& why, size_t clients) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    peer_credentials peer;
    // Only a peer that passes the credential check is told why; others are just closed.
    if (admit_peer(fd.get(), peer) == peer_admission::admitted) send_refusal(fd.get(), too_many_clients_text(clients));
    // Closed here rather than by the caller's scope: on_ready() reopens its reserve descriptor
    // right after this returns and needs the number free.
    fd.reset();
    counts_.refused_newest.fetch_add(1, std::memory_order_relaxed);
    uint64_t unsaid = 0;
    if (refusals_.allow(unsaid)) {
        lumo_log_warning("listener %s refused the newest client (pid %d): %s%s", label_, peer.pid, why,
                         unsaid_text(unsaid));
    }
}

// Checks the peer, makes its connection on the least busy loop, records it and hands it over. An
// early return closes the socket through `fd`, until release() passes it to make_connection().
void listener_state::admit(owned_fd fd) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    peer_credentials peer;
    switch (admit_peer(fd.get(), peer)) {
        case peer_admission::admitted:
            break;
        case peer_admission::unknown:
            lumo_log_warning("listener %s refused a client: its credentials are unknown", label_);
            return;
        case peer_admission::refused:
            counts_.refused_user.fetch_add(1, std::memory_order_relaxed);
            lumo_log_warning("listener %s refused a client of uid %lld (pid %d): neither this user nor root",
                             label_, static_cast<long long>(peer.uid), peer.pid);
            return;
    }
    std::string client_label = "client pid " + std::to_string(peer.pid) + " of " + label_;
    const size_t loop = least_busy_loop();
    lumo_connection_t client =
        make_connection(loops_[loop].queue, fd.release(), peer, std::move(client_label), limits_);
    if (client == nullptr) return;
    connection_core* core = core_of(client);
    core->join_budget(budget_);
    // Kept for this call: the handler below may destroy the listener,
    // which lets go of a client nobody else has retained.
    const std::shared_ptr<connection_core> keep = core->shared_from_this();
    // Recorded before hand_over(), which may run the handler right here: the handler can then see
    // the client counted, and a close() from it finds the client to close. The entry holds the
    // `client` reference until forget() or close() releases it.
    clients_.emplace(core, served_client{client, loop, false});
    client_count_.store(clients_.size(), std::memory_order_relaxed);
    most_clients_ = std::max(most_clients_, clients_.size());
    ++loops_[loop].clients;
    hand_over(core, client);
    // A listener closed by the handler has already emptied its deadlines and must not arm a new
    // timer.
    if (closed_) return;
    expect_handshake(keep);
}

// Ties go to the lowest index: counts of 3, 1 and 1 give loop 1. The counts are changed only on
// the listener's thread, by admit() and forget(), so no lock is needed.
size_t listener_state::least_busy_loop() const {
    size_t best = 0;
    for (size_t i = 1; i < loops_.size(); ++i) {
        if (loops_[i].clients < loops_[best].clients) best = i;
    }
    return best;
}

}  // namespace lumo::service
