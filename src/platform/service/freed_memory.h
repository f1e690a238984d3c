// SPDX-License-Identifier: Apache-2.0
// Giving memory that a crowd of connections used back to the system once
// the crowd has gone. The allocator keeps what was freed for later
// allocations (and in one arena per thread that freed it), so a process
// that served a flood keeps the flood's size for ever otherwise.
#pragma once

#include <cstddef>

namespace lumo::service {

// A listener that served at least this many clients at once gives memory
// back when it is down to a fraction of them (kCrowdGoneFraction).
constexpr size_t kCrowdClients = 64;
constexpr size_t kCrowdGoneFraction = 8;
// After the last of the crowd is forgotten, their connections' buffers may
// still be on their way out (a write completing on a worker loop): the
// memory is given back a moment later, and again once the handshake
// deadlines of the crowd (which keep a little of each connection until
// they pass) are over.
constexpr int kGiveBackDelayMs = 200;

// Returns the free memory of every allocator arena to the system, as far as
// the allocator can. Takes a few milliseconds for a large heap; any thread.
void give_back_freed_memory();

}  // namespace lumo::service
