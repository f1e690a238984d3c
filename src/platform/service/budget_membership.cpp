// SPDX-License-Identifier: Apache-2.0
#include "service/budget_membership.h"

#include <atomic>
#include <utility>
#include <vector>

#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"

namespace lumo::service {

namespace {

// Connections told to shed by a thread other than their loop's, not closed
// yet. Their loop closes them the next time it counts any connection's
// memory (it does with every frame it makes).
struct told_elsewhere {
    std::mutex mutex;
    std::vector<std::pair<lumo_queue_t, std::weak_ptr<budget_membership>>> list;  // guarded by mutex
    std::atomic<size_t> count{0};  // list's size, to spare the lock when empty
};

told_elsewhere& told_memberships() {
    static told_elsewhere told;
    return told;
}

}  // namespace

bool budget_membership::join(std::shared_ptr<memory_budget> budget, lumo_queue_t queue,
                             const std::shared_ptr<budget_membership>& self, shed_handler shed) {
    if (!budget || account_) return false;
    // Set before the account enrols: from then on the budget may tell it to
    // shed from any thread.
    queue_ = queue;
    shed_ = std::move(shed);
    std::weak_ptr<budget_membership> weak = self;
    account_ = std::make_unique<memory_account>(std::move(budget), [weak](const shed_notice& notice) {
        std::shared_ptr<budget_membership> member = weak.lock();
        if (!member) return;
        const lumo_queue_t queue = member->queue_;
        if (lumo::queue::on_loop_thread(queue)) {
            member->shed_(notice);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(member->mutex_);
            member->notice_ = notice;
        }
        {
            told_elsewhere& told = told_memberships();
            std::lock_guard<std::mutex> lock(told.mutex);
            told.list.emplace_back(queue, weak);
            told.count.store(told.list.size(), std::memory_order_release);
        }
        lumo::queue::post(queue, [member = std::move(member), notice] { member->shed_(notice); });
    });
    return true;
}

void budget_membership::count(size_t held) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    if (held != counted_) {
        // Noted first: the adjustment may close this connection, which
        // counts again what it gives back.
        const int64_t delta = static_cast<int64_t>(held) - static_cast<int64_t>(counted_);
        counted_ = held;
        account_->adjust(delta);
    }
    if (told_memberships().count.load(std::memory_order_acquire) != 0) close_those_told_elsewhere();
}

void budget_membership::close_those_told_elsewhere() {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    std::vector<std::shared_ptr<budget_membership>> mine;
    {
        told_elsewhere& told = told_memberships();
        std::lock_guard<std::mutex> lock(told.mutex);
        auto& list = told.list;
        for (size_t i = 0; i < list.size();) {
            if (list[i].first != queue_) {
                ++i;
                continue;
            }
            if (std::shared_ptr<budget_membership> member = list[i].second.lock()) mine.push_back(std::move(member));
            list[i] = std::move(list.back());
            list.pop_back();
        }
        told.count.store(list.size(), std::memory_order_release);
    }
    for (const std::shared_ptr<budget_membership>& member : mine) {
        shed_notice notice;
        {
            std::lock_guard<std::mutex> lock(member->mutex_);
            notice = member->notice_;
        }
        member->shed_(notice);
    }
}

}  // namespace lumo::service
