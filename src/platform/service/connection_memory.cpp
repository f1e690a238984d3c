// SPDX-License-Identifier: Apache-2.0
// What a connection holds for its peer, counted into a memory budget, and
// its close when the budget needs room and it holds the most.
//
// What is counted is what is allocated: the capacities of the write
// buffers (unsent bytes, and those of a write in flight), of the read
// buffer (a frame begun, with room for the whole frame once its header
// told its size), of the lists of a read's handlers and of the staging's
// buffers. Capacities change only when
// a buffer grows or is given back, so a connection at its steady state
// counts nothing more per message.
#include "log/platform_log.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "service/connection_core.h"
#include "service/rate_limited_warning.h"

namespace lumo::service {

namespace {

// One warning for the connections the budget closes, shared by all: a
// crowd says so in a few lines.
rate_limited_warning& over_budget_warning() {
    static rate_limited_warning warning;
    return warning;
}

// Connections told to shed by a thread other than their loop's, not closed
// yet. Their loop closes them the next time it counts any connection's
// memory (it does with every frame it makes): a posted close alone would
// wait behind everything else that loop has to do, and a busy one serving
// a crowd takes long enough for the crowd to grow by several budgets
// meanwhile.
struct told_elsewhere {
    std::mutex mutex;
    std::vector<std::pair<lumo_queue_t, std::weak_ptr<connection_core>>> list;  // guarded by mutex
    std::atomic<size_t> count{0};  // list's size, to spare the lock when empty
};

told_elsewhere& told_connections() {
    static told_elsewhere told;
    return told;
}

}  // namespace

void connection_core::join_budget(std::shared_ptr<memory_budget> budget) {
    if (!budget || account_) return;
    // The budget may tell this connection to shed from any thread. On its
    // own loop (told by its own growth, or by another client's there) it
    // closes at once, as it would past its own bound, rather than after a
    // turn that may go on growing what the budget counts. From elsewhere it
    // is closed by its loop's next count (told_elsewhere), or by a posted
    // close should that loop be idle; a connection gone by then is left.
    std::weak_ptr<connection_core> weak = weak_from_this();
    account_ = std::make_unique<memory_account>(std::move(budget), [weak](const shed_notice& notice) {
        std::shared_ptr<connection_core> core = weak.lock();
        if (!core) return;
        const lumo_queue_t queue = core->queue();
        if (lumo::queue::on_loop_thread(queue)) {
            core->lose_over_budget(notice);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(core->shed_mutex_);
            core->shed_notice_ = notice;
        }
        {
            told_elsewhere& told = told_connections();
            std::lock_guard<std::mutex> lock(told.mutex);
            told.list.emplace_back(queue, weak);
            told.count.store(told.list.size(), std::memory_order_release);
        }
        lumo::queue::post(queue, [core = std::move(core), notice] { core->lose_over_budget(notice); });
    });
    staging_.count_into(account_.get());
}

void connection_core::count_memory() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!account_) return;
    const size_t held = heap_bytes(out_) + heap_bytes(writing_) + in_.capacity() + ready_.held_bytes();
    if (held != memory_counted_) {
        // Noted first: the adjustment may close this connection, which
        // counts again what it gives back.
        const int64_t delta = static_cast<int64_t>(held) - static_cast<int64_t>(memory_counted_);
        memory_counted_ = held;
        account_->adjust(delta);
    }
    if (told_connections().count.load(std::memory_order_acquire) != 0) close_those_told_elsewhere();
}

void connection_core::close_those_told_elsewhere() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    std::vector<std::shared_ptr<connection_core>> mine;
    {
        told_elsewhere& told = told_connections();
        std::lock_guard<std::mutex> lock(told.mutex);
        auto& list = told.list;
        for (size_t i = 0; i < list.size();) {
            if (list[i].first != queue_) {
                ++i;
                continue;
            }
            if (std::shared_ptr<connection_core> core = list[i].second.lock()) mine.push_back(std::move(core));
            list[i] = std::move(list.back());
            list.pop_back();
        }
        told.count.store(list.size(), std::memory_order_release);
    }
    for (const std::shared_ptr<connection_core>& core : mine) {
        shed_notice notice;
        {
            std::lock_guard<std::mutex> lock(core->shed_mutex_);
            notice = core->shed_notice_;
        }
        core->lose_over_budget(notice);
    }
}
void connection_core::lose_over_budget(const shed_notice& notice) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Gone meanwhile: what it held is given back already, or soon.
    if (!live()) return;
    account_->budget().count_close();
    uint64_t unsaid = 0;
    if (over_budget_warning().allow(unsaid)) {
        lumo_log_warning("closing connection %s (peer pid %d, uid %d): the memory budget is spent: peers hold "
                         "%lld bytes, over the %lld allowed (LUMO_MEMORY_BUDGET_BYTES), and this one holds the "
                         "most, %lld bytes%s",
                         label_, peer_.pid, static_cast<int32_t>(peer_.uid), static_cast<long long>(notice.all_held),
                         static_cast<long long>(notice.limit), static_cast<long long>(notice.held),
                         unsaid_text(unsaid));
    }
    lose("over the memory budget", false);
}

}  // namespace lumo::service
