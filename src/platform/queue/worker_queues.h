// SPDX-License-Identifier: Apache-2.0
// Worker loops: queues besides the main one, each run by a thread of its
// own, on which a listener serves its clients when it is asked to use more
// than one loop.
//
// Threads: worker_queue may be called from any thread. Each worker queue is
// run by exactly one thread, started with it, for the life of the process:
// work posted to it runs on that thread, in the order posted, never inside
// the call that posted it. The loops stop, and their threads are joined,
// when the process exits; work still queued then is dropped.
#pragma once

#include <cstddef>

#include "lumo/lumo.h"

namespace lumo::queue {

// The most worker loops a process runs: beyond a handful, loops only add
// threads that wait for the same descriptors.
constexpr size_t kMostWorkerQueues = 64;

// Worker loop `index` (below kMostWorkerQueues), started on first use. The
// same index always gives the same queue, so listeners share the loops.
lumo_queue_t worker_queue(size_t index);

}  // namespace lumo::queue
