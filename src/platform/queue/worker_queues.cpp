// SPDX-License-Identifier: Apache-2.0
#include "queue/worker_queues.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "queue/queue_internal.h"

namespace lumo::queue {

namespace {

// One worker loop: its queue and the thread that runs it.
struct worker {
    lumo_queue queue;
    std::atomic<bool> stop{false};
    std::thread thread;
};

class worker_pool {
public:
    lumo_queue_t get(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (workers_.size() <= index) {
            // A deque: workers already handed out never move.
            worker& added = workers_.emplace_back();
            lumo_queue& queue = added.queue;
            std::atomic<bool>& stop = added.stop;
            added.thread = std::thread([&queue, &stop] {
                note_runner(&queue);
                queue.loop.run(stop);
            });
        }
        return &workers_[index].queue;
    }

    // At exit: each loop stops after the handler it runs now, and its
    // thread is joined before the queues go.
    ~worker_pool() {
        for (worker& each : workers_) {
            each.stop.store(true, std::memory_order_release);
            each.queue.loop.wake();
        }
        for (worker& each : workers_) each.thread.join();
    }

private:
    std::mutex mutex_;
    std::deque<worker> workers_;
};

worker_pool& pool() {
    static worker_pool workers;
    return workers;
}

}  // namespace

lumo_queue_t worker_queue(size_t index) {
    if (index >= kMostWorkerQueues) index = kMostWorkerQueues - 1;
    return pool().get(index);
}

}  // namespace lumo::queue
