// SPDX-License-Identifier: Apache-2.0
// Decoding a reply, its nested maps deferred, and building one of those maps
// when it is first read: the deferring and building readers
// (codec/wire_decoder.h), apart from the eager one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/wire_decoder.h"
#include "contract/assert.h"
#include "object/dictionary_object.h"

namespace lumo::wire::reading {

lumo_object_t decode_deferring(const char* data, size_t length, uint32_t max_depth, std::string* why) {
    return decode_as<decode_mode::deferring>(data, length, max_depth, why);
}

}  // namespace lumo::wire::reading

namespace lumo::detail {

void build_deferred_entries(dictionary_object& into, const char* begin, const char* end, uint32_t count) {
    // Checked when the message was decoded (depth included): the build
    // meets no refusal, and nothing in it is deferred again.
    constexpr uint32_t checked_depth = UINT32_MAX;
    char* bytes = const_cast<char*>(begin);
    using lumo::wire::reading::decode_mode;
    lumo::wire::reading::decoder<decode_mode::building> d(begin, static_cast<size_t>(end - begin), checked_depth,
                                                          into.arena, bytes);
    d.start_in_map(&into, count);
    const bool built = d.run();
    d.take_root();
    LUMO_ASSERT_INVARIANT(built);
}

}  // namespace lumo::detail
