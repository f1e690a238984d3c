// SPDX-License-Identifier: Apache-2.0
// What a listener decides about a newcomer when it serves as many clients as
// it may, and the pieces it decides with: the cap itself, the descriptor
// kept in reserve, and the refusal a newcomer is told.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/owned_fd.h"

namespace lumo::service {

// Descriptors kept free of clients: the process needs some besides them
// (the listening sockets, each loop's own, log files, a policy file read
// again on reload, the reserve below), and a process at its limit fails
// wherever it happens to open one next.
constexpr size_t kDescriptorHeadroom = 64;

// Places being given up (an incomplete client closed to make room) whose
// descriptors are not closed yet: each still holds one, so past this many
// the listener waits for them before it takes the next newcomer. Well
// within kDescriptorHeadroom.
constexpr size_t kMostPendingEvictions = 32;

// An incomplete client younger than this is not closed to make room: a
// well-behaved one writes its handshake as it connects, and its loop may
// just not have read it yet. Newcomers wait in the backlog meanwhile.
constexpr auto kEvictableAfter = std::chrono::milliseconds(100);

// The most clients a listener takes: `setting` (LUMO_MAX_CLIENTS), or fewer
// when the descriptor limit (as it is now) would run out first. `reason`
// names the bound that applies.
size_t client_cap(size_t setting, std::string& reason);

// A descriptor held in reserve so that, out of descriptors, the listener
// can still accept the newest client just to refuse it: the client hears at
// once that it is refused instead of waiting in the backlog, and the
// backlog does not fill with clients nobody will serve.
owned_fd open_reserve_descriptor();

// The reason a refused newcomer is told.
std::string too_many_clients_text(size_t clients);

// Tells the peer of `fd`, a socket just accepted and never served, that it
// is refused and why: a handshake, then an error frame for the whole
// connection carrying `reason`. Best effort and never blocking: a fresh
// socket takes these few bytes at once. The caller closes `fd` after.
void send_refusal(int fd, std::string_view reason);

}  // namespace lumo::service
