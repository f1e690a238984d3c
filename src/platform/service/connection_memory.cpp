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
    // The membership lives in this core: a reference to it holds the core.
    std::shared_ptr<budget_membership> self(weak_from_this().lock(), &budget_);
    if (!budget_.join(std::move(budget), queue_, self,
                      [this](const shed_notice& notice) { lose_over_budget(notice); })) {
        return;
    }
    staging_.count_into(budget_.account());
}

void connection_core::count_memory() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (!budget_.joined()) return;
    budget_.count(heap_bytes(out_) + heap_bytes(writing_) + in_.capacity() + ready_.held_bytes());
}

void connection_core::lose_over_budget(const shed_notice& notice) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Gone meanwhile: what it held is given back already, or soon.
    if (!live()) return;
    budget_.account()->budget().count_close();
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
