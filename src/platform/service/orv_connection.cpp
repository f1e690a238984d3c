// SPDX-License-Identifier: Apache-2.0
// OrvFoundation's two connection operations.
#include <string>

#include "log/platform_log.h"
#include "lumo/lumo_settings.h"
#include "orv/OrvFoundation.h"
#include "service/connect_failure.h"
#include "service/connection_object.h"
#include "service/peer_credentials.h"
#include "service/service_path.h"
#include "service/unix_socket.h"

using namespace lumo::service;

// Opens a client connection to a named service over a Unix-domain socket, and lets the caller
// attach a handler for its loss afterwards. Creation resolves the name to a path, connects, checks
// who serves the other end, and only then wraps the descriptor in a connection and writes the
// handshake. A step that fails ends the attempt with a null result. The cause noted at the start
// is "none", so what a caller reads after a null result belongs to this attempt and not to an
// earlier one.
lumo_connection_t OrvLumoCreateConnectionForServiceWithQueue(uint64_t, uint64_t, const char* service_name,
                                                             lumo_queue_t queue, uint64_t, uint64_t) {
    // Each attempt leaves its own cause (lumo_connect_get_last_failure);
    // the path checks note theirs.
    note_connect_failure(lumo_connect_failure::none, std::string());
    std::string path;
    // A client creates nothing: with no service directory nobody listens.
    if (socket_path_for_client(service_name, path) != client_path::ready) return nullptr;
    // Owns the descriptor through every early return below, so a refused peer's socket is closed
    // without a close on that path.
    owned_fd fd;
    std::string why;
    // Past this switch `fd` holds a connected socket: every other result has returned. Only
    // `failed` logs a warning, with the reason left in `why`.
    switch (connect_to_path(path, fd, why)) {
        case connect_result::connected:
            break;
        // Ordinary answers, not faults: the caller reports them.
        case connect_result::no_socket:
            note_connect_failure(lumo_connect_failure::no_socket, "no socket at " + path);
            return nullptr;
        case connect_result::stale_socket:
            note_connect_failure(lumo_connect_failure::refused, "nothing listening at " + path + ", a stale socket");
            return nullptr;
        case connect_result::not_a_socket:
            note_connect_failure(lumo_connect_failure::not_a_socket, path + " is not a socket");
            return nullptr;
        case connect_result::failed:
            lumo_log_warning("cannot connect to service %s: %s", service_name, why);
            note_connect_failure(lumo_connect_failure::failed, "cannot connect to " + path + ": " + why);
            return nullptr;
    }
    peer_credentials peer;
    // Checked before the handshake is written, so a refused server is sent nothing from here. For
    // a user with uid 1000, a server run by uid 1000 or 0 passes and one run by uid 1001 is
    // refused.
    switch (admit_peer(fd.get(), peer)) {
        case peer_admission::admitted:
            break;
        case peer_admission::unknown:
            lumo_log_warning("cannot connect to service %s: the peer's credentials are unknown", service_name);
            note_connect_failure(lumo_connect_failure::failed,
                                 "cannot connect to " + path + ": the peer's credentials are unknown");
            return nullptr;
        // Unlike `unknown`, this result comes with `peer` filled in, so both texts can name the
        // uid and pid.
        case peer_admission::refused:
            lumo_log_warning("refusing service %s: it is served by uid %lld (pid %d), neither this user nor root",
                             service_name, static_cast<long long>(peer.uid), peer.pid);
            note_connect_failure(lumo_connect_failure::other_user,
                                 path + " is served by uid " + std::to_string(peer.uid) + " (pid " +
                                     std::to_string(peer.pid) + "), neither this user nor root");
            return nullptr;
    }
    if (queue == nullptr) queue = lumo_get_main_queue();
    // release() leaves `fd` empty: from here on its destructor closes nothing, on the null return
    // below as well.
    lumo_connection_t connection =
        make_connection(queue, fd.release(), peer, service_name, connection_limits::from_settings(lumo_settings_get()));
    if (connection == nullptr) {
        note_connect_failure(lumo_connect_failure::failed, "cannot connect to " + path + ": its socket could not be used");
        return nullptr;
    }
    // The handshake leaves now, before the caller's queue next runs.
    core_of(connection)->write_handshake_now();
    core_of(connection)->start();
    return connection;
}

// A null core makes this a no-op, and the last argument is ignored.
void OrvLumoConfigureConnection(lumo_connection_t connection, const lumo_event_handler_t& on_disconnect, void*) {
    // The connection already carries messages (reading starts when it is
    // made); configuring only tells who hears of its loss.
    if (connection_core* core = core_of(connection)) core->set_disconnect_handler(on_disconnect);
}
