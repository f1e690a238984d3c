// SPDX-License-Identifier: Apache-2.0
// What a connection holds for its peer, counted into a memory budget, and
// its close when the budget needs room and it holds the most.
//
// What is counted is what is allocated: the capacities of the write
// buffers (unsent bytes, and those of a write in flight), of the read
// buffer (a frame begun, with room for the whole frame once its header
// told its size) and of the staging's buffers. Capacities change only when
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

}  // namespace

void connection_core::join_budget(std::shared_ptr<memory_budget> budget) {
    if (!budget || account_) return;
    // The budget may tell this connection to shed from any thread. On its
    // own loop (told by its own growth, or by another client's there) it
    // closes at once, as it would past its own bound, rather than after a
    // turn that may go on growing what the budget counts; from elsewhere
    // the close is posted to its loop, and a connection gone by then is
    // left.
    std::weak_ptr<connection_core> weak = weak_from_this();
    account_ = std::make_unique<memory_account>(std::move(budget), [weak](const shed_notice& notice) {
        std::shared_ptr<connection_core> core = weak.lock();
        if (!core) return;
        const lumo_queue_t queue = core->queue();
        if (lumo::queue::on_loop_thread(queue)) {
            core->lose_over_budget(notice);
            return;
        }
        lumo::queue::post(queue, [core = std::move(core), notice] { core->lose_over_budget(notice); });
    });
    staging_.count_into(account_.get());
}

void connection_core::count_memory() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!account_) return;
    const size_t held = heap_bytes(out_) + heap_bytes(writing_) + in_.capacity();
    if (held == memory_counted_) return;
    // Noted first: the adjustment may close this connection, which counts
    // again what it gives back.
    const int64_t delta = static_cast<int64_t>(held) - static_cast<int64_t>(memory_counted_);
    memory_counted_ = held;
    account_->adjust(delta);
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
