// SPDX-License-Identifier: Apache-2.0
#include "service/send_check.h"

#include "codec/wire_codec.h"

namespace lumo::service {

// Refuses anything but a dictionary, then lets the wire encoder append the body to `out` within
// the depth and size bounds, passing on the encoder's reason when it fails.
bool encode_for_sending(lumo_object_t message, uint32_t max_depth, size_t max_body_bytes, std::string& out,
                        std::string& why) {
    if (lumo_get_type(message) != LUMO_TYPE_DICTIONARY) {
        why = "the message is not a dictionary";
        return false;
    }
    // The encoder's bound counts what it appends, not what `out` held.
    if (lumo::wire::encode(message, out, max_depth, &why, max_body_bytes)) return true;
    // The size case is recognised by the encoder's wording, so this phrase must stay in step with
    // the text it writes.
    if (why.find("larger than the limit") != std::string::npos) {
        why = "the message is larger than the frame limit: its encoding is larger than the limit of " +
              std::to_string(max_body_bytes) + " bytes";
    }
    return false;
}

}  // namespace lumo::service
