// SPDX-License-Identifier: Apache-2.0
// Which stripe of a striped counter the calling thread counts into.
#pragma once

#include <cstddef>

namespace velk::agent {

// A number of the calling thread's own, given out in turn (0, 1, 2, ...) to
// threads as they first ask, the same for the thread's life: a counter with
// N stripes uses it modulo N, so that loops counting at once each write a
// cache line of their own rather than pass one between them.
size_t thread_stripe();

}  // namespace velk::agent
