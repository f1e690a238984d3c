// SPDX-License-Identifier: Apache-2.0
// lumo_message_fits: the check of a connection's send, without a connection.
#include "lumo/lumo_message_fit.h"

#include "lumo/lumo_settings.h"
#include "service/send_check.h"

bool lumo_message_fits(lumo_object_t message, std::string* why) {
    const lumo_settings& settings = lumo_settings_get();
    std::string body;
    lumo::wire::refusal reason;
    const bool fits =
        lumo::service::encode_for_sending(message, settings.max_depth, settings.max_frame_bytes, body, reason);
    if (why != nullptr) *why = fits ? std::string() : lumo::wire::refusal_text(reason);
    return fits;
}
