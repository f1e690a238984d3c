// SPDX-License-Identifier: Apache-2.0
// Fuzzes the wire decoder: every input is also read by msgpack-c's unpacker,
// and the two must agree: both refuse it, or both read it to the same value,
// or msgpack-c reads something the platform has no type for (a key that is
// not a text, a text that is not UTF-8 or holds a NUL, an ext other than the
// uint64 one, nesting past the limit) and the decoder refuses it. What is
// accepted also encodes again, decodes again to the same description and
// re-encodes to the same bytes; a refusal that names where the refused value
// starts names a byte inside the input. Sanitizers catch the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/wire_codec.h"
#include "lumo/lumo.h"
#include "msgpack_oracle.h"

namespace {

constexpr uint32_t fuzz_depth = 64;

[[noreturn]] void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "fuzz_wire_decode: %s: %s\n", what, why.c_str());
    std::abort();
}

std::string describe(lumo_object_t object) {
    char* text = lumo_copy_description(object);
    if (text == nullptr) fail("no description", "");
    std::string copy(text);
    std::free(text);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string disagreement =
        velk::test::decoder_disagreement(reinterpret_cast<const char*>(data), size, fuzz_depth);
    if (!disagreement.empty()) fail("the decoder and msgpack-c disagree", disagreement);
    std::string why;
    lumo_object_t first = lumo::wire::decode(reinterpret_cast<const char*>(data), size, fuzz_depth, &why);
    if (first == nullptr) {
        if (why.empty()) fail("refused without a reason", "");
        const size_t at = why.rfind(" at byte ");
        if (at != std::string::npos) {
            const std::string digits = why.substr(at + 9);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
                std::strtoull(digits.c_str(), nullptr, 10) >= size) {
                fail("refusal names no byte of the input", why);
            }
        }
        return 0;
    }
    // Whatever was accepted is within every limit, so it must encode.
    std::string encoded;
    if (!lumo::wire::encode(first, encoded, fuzz_depth, &why)) fail("decoded value does not encode", why);
    lumo_object_t second = lumo::wire::decode(encoded.data(), encoded.size(), fuzz_depth, &why);
    if (second == nullptr) fail("re-encoded value does not decode", why);
    if (describe(first) != describe(second)) fail("descriptions differ after a round trip", describe(first));
    std::string again;
    if (!lumo::wire::encode(second, again, fuzz_depth, &why) || again != encoded) {
        fail("re-encoding is not stable", why);
    }
    lumo_release(second);
    lumo_release(first);
    return 0;
}
