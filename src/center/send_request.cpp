// SPDX-License-Identifier: Apache-2.0
#include "center/send_request.h"

#include <utility>

#include "center/log_patterns.h"

namespace velk::center {

bool connect_or_fail(VelkMessageServicesCenter& center, const VelkMessageServicesCompletion& completion) {
    if (center._connect()) return true;
    log_warning("Unable to connect to message services agent");
    if (completion) completion(nullptr, 0.0);
    return false;
}

void send_request(lumo_connection_t connection, lumo_object_t request, lumo_handler_t reply_handler) {
    lumo_connection_send_message_with_reply(connection, request, lumo_get_main_queue(), std::move(reply_handler));
    lumo_release(request);
}

}  // namespace velk::center
