// SPDX-License-Identifier: Apache-2.0
#include "service/connection_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/platform_log.h"
#include "object/describe_text.h"
#include "queue/queue_internal.h"

namespace lumo::service {

connection_object::connection_object(std::shared_ptr<connection_core> core)
    : lumo_object(LUMO_TYPE_CONNECTION), core(std::move(core)) {
    // `this->` is needed: a bare `core` here names the parameter, already emptied by the move
    // above.
    this->core->attach_handle(this);
}

connection_object::~connection_object() {
    // Detached before the cancel, so that a core living on has no handle left to retain for an
    // arriving message.
    core->detach_handle();
    core->cancel();
}

void connection_object::describe(std::string& out, int) const {
    out += "<connection: ";
    lumo::detail::append_quoted(out, core->label().data(), core->label().size());
    out += ", peer uid ";
    out += std::to_string(core->peer().uid);
    out += " pid ";
    out += std::to_string(core->peer().pid);
    // Uid 501 and pid 42 end as "peer uid 501 pid 42>", or "pid 42, cancelled>" once cancelled.
    out += core->cancelled() ? ", cancelled>" : ">";
}

lumo_connection_t make_connection(lumo_queue_t queue, int fd, const peer_credentials& peer, std::string label,
                                  const connection_limits& limits) {
    owned_fd socket(fd);
    // The core writes at once and reads until "would block": it must never
    // wait in a call.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
        lumo_log_warning("cannot use the socket of %s: %s", label, std::strerror(errno));
        return nullptr;
    }
    auto core = std::make_shared<connection_core>(queue, std::move(socket), peer, std::move(label), limits);
    return lumo::detail::make_object<connection_object>(std::move(core));
}

connection_core* core_of(lumo_connection_t connection) {
    if (lumo_get_type(connection) != LUMO_TYPE_CONNECTION) return nullptr;
    // Borrowed: the caller keeps the connection alive while using the pointer.
    return static_cast<connection_object*>(connection)->core.get();
}

}  // namespace lumo::service
