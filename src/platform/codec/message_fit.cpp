// SPDX-License-Identifier: Apache-2.0
// lumo_message_fits: the checks of a connection's send, without a connection.
#include "lumo/lumo_message_fit.h"

#include "codec/wire_codec.h"
#include "lumo/lumo_settings.h"

bool lumo_message_fits(lumo_object_t message, std::string* why) {
    if (lumo_get_type(message) != LUMO_TYPE_DICTIONARY) {
        if (why != nullptr) *why = "the message is not a dictionary";
        return false;
    }
    // The same encoder and limits as a send; the size bound stops the
    // encoding at the frame limit rather than building all of a huge one.
    const lumo_settings& settings = lumo_settings_get();
    std::string body;
    return lumo::wire::encode(message, body, settings.max_depth, why, settings.max_frame_bytes);
}
