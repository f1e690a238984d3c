// SPDX-License-Identifier: Apache-2.0
#include "service/send_check.h"

#include "codec/wire_codec.h"

namespace lumo::service {

bool encode_for_sending(lumo_object_t message, uint32_t max_depth, size_t max_body_bytes, std::string& out,
                        lumo::wire::refusal& why) {
    if (lumo_get_type(message) != LUMO_TYPE_DICTIONARY) {
        why = lumo::wire::refusal{lumo::wire::refusal_code::not_a_dictionary};
        return false;
    }
    // The encoder's bound counts what it appends, not what `out` held.
    return lumo::wire::encode(message, out, max_depth, why, max_body_bytes);
}

}  // namespace lumo::service
