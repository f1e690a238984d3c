// SPDX-License-Identifier: Apache-2.0
// The Lumo object that stands for a connection, and the calls the rest of
// the service uses to make and reach one.
#pragma once

#include <memory>
#include <string>

#include "lumo/lumo.h"
#include "object/object_internal.h"
#include "service/connection_core.h"

namespace lumo::service {

// The handle users hold. The core may outlive it (while socket operations
// complete), never the other way round. Releasing the last reference cancels
// the connection: nobody could hear of its replies any more.
struct connection_object final : lumo_object {
    explicit connection_object(std::shared_ptr<connection_core> core);
    ~connection_object() override;
    void describe(std::string& out, int indent) const override;

    const std::shared_ptr<connection_core> core;
};

// A new connection object owned by the caller for a connected, checked
// socket `fd` (taken over, closed on failure). Null when the socket cannot
// be taken into the event loop.
lumo_connection_t make_connection(lumo_queue_t queue, int fd, const peer_credentials& peer, std::string label,
                                  const connection_limits& limits);

// The core of a connection object; null for null or any other kind.
connection_core* core_of(lumo_connection_t connection);

}  // namespace lumo::service
