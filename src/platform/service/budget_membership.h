// SPDX-License-Identifier: Apache-2.0
// A connection's part in a memory budget: its account, what its loop's
// buffers held when last counted into it, and the close the budget asks of
// it, carried to the connection's loop.
//
// The budget may tell a connection to shed from any thread (whichever grew
// the sum past the limit). On the connection's own loop (told by its own
// growth, or by another client's there) it closes at once, as it would past
// its own bound, rather than after a turn that may go on growing what the
// budget counts. From elsewhere it is closed by its loop's next count, or
// by a posted close should that loop be idle (a posted close alone would
// wait behind everything else that loop has to do, and a busy one serving a
// crowd takes long enough for the crowd to grow by several budgets
// meanwhile); a connection gone by then is left.
//
// Threads: join() by the thread that made the connection, before its loop
// runs it; count() on that loop only; the budget's word to shed from any
// thread, its figures kept under a small mutex for the loop to read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "lumo/lumo.h"
#include "service/memory_budget.h"

namespace lumo::service {

class budget_membership {
public:
    // Closes the connection, on its loop: the budget needs room and it
    // holds the most of those not told yet; `notice` gives the figures. It
    // may be called again for the same word (looked for by a count, and
    // posted): a connection closed already ignores it.
    using shed_handler = std::function<void(const shed_notice& notice)>;

    budget_membership() = default;
    budget_membership(const budget_membership&) = delete;
    budget_membership& operator=(const budget_membership&) = delete;

    // Joins `budget` for the connection whose loop runs `queue`; false when
    // there is no budget or it joined one already. `self` is this
    // membership, owned with its connection (an aliasing reference), so
    // that a word to shed from another thread holds the connection until
    // its loop has heard it; `shed` runs on that loop.
    bool join(std::shared_ptr<memory_budget> budget, lumo_queue_t queue,
              const std::shared_ptr<budget_membership>& self, shed_handler shed);
    bool joined() const { return account_ != nullptr; }
    // The account, for the other buffers of the connection to count into;
    // null until join(). It lives as long as the membership.
    memory_account* account() const { return account_.get(); }

    // Loop only, once joined. The loop's buffers hold `held` bytes now: the
    // change since the last count goes into the account (which may tell
    // this connection to shed, at once); then the connections of this loop
    // told to shed by another thread are closed.
    void count(size_t held);

private:
    void close_those_told_elsewhere();

    lumo_queue_t queue_ = nullptr;
    shed_handler shed_;
    std::unique_ptr<memory_account> account_;
    size_t counted_ = 0;  // loop only: the loop's buffers, last counted
    // What another thread told it when it told it to shed.
    std::mutex mutex_;
    shed_notice notice_;  // guarded by mutex_
};

}  // namespace lumo::service
