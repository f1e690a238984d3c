// SPDX-License-Identifier: Apache-2.0
#include "msgpack_oracle.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "codec/wire_codec.h"

namespace velk::test {

namespace {

// Well-formed UTF-8, checked here on its own terms rather than with the
// platform's checker that the decoder uses: shortest forms only, no
// surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char b = byte(i);
        size_t extra = 0;
        uint32_t code = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // A first byte of 0xc0 or 0xc1 could only begin an overlong form of an ASCII code, and one
        // above 0xf4 only a code past U+10FFFF, so both fall to the refusal below. So does a
        // continuation byte (0x80 to 0xbf) standing first.
        if (b >= 0xc2 && b <= 0xdf) {
            extra = 1;
            code = b & 0x1fu;
        } else if (b >= 0xe0 && b <= 0xef) {
            extra = 2;
            code = b & 0x0fu;
        } else if (b >= 0xf0 && b <= 0xf4) {
            extra = 3;
            code = b & 0x07u;
        } else {
            return false;
        }
        // i + extra is the index of the last byte of the sequence, so it has to be below the size
        // before the loop reads that far. For "\xe2\x82", extra is 2 and the size is 2, so it is
        // refused.
        if (i + extra >= text.size()) return false;  // cut short
        for (size_t k = 1; k <= extra; ++k) {
            if ((byte(i + k) & 0xc0u) != 0x80u) return false;
            code = code << 6 | (byte(i + k) & 0x3fu);
        }
        // Indexed by the number of continuation bytes: the least code that needs that many.
        // "\xe0\x80\x80" decodes to 0, below 0x800, and is refused as overlong; "\xed\xa0\x80"
        // gives 0xD800, a surrogate; "\xf4\x90\x80\x80" gives 0x110000, past the end.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// An empty result means no problem. NUL needs its own test because is_utf8 accepts it as an
// ordinary one-byte code.
std::string text_problem(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return "a text holding a NUL";
    if (!is_utf8(text)) return "a text that is not UTF-8";
    return "";
}

// Walks the value depth first and returns the first problem met; `depth` counts the containers
// around `o`. The depth test comes before any entry is visited, so the recursion goes no deeper
// than max_depth. With max_depth 1, [5] passes (0 + 1 is not above 1), while in [[5]] the inner
// array is refused (1 + 1 is).
std::string unholdable_at(const msgpack::object& o, uint32_t depth, uint32_t max_depth) {
    switch (o.type) {
        case msgpack::type::STR:
            return text_problem(std::string_view(o.via.str.ptr, o.via.str.size));
        case msgpack::type::EXT:
            if (o.via.ext.type() != 1 || o.via.ext.size != 8) {
                return "an ext of type " + std::to_string(o.via.ext.type()) + " and " +
                       std::to_string(o.via.ext.size) + " bytes";
            }
            return "";
        case msgpack::type::ARRAY:
            if (depth + 1 > max_depth) return "nesting deeper than " + std::to_string(max_depth);
            for (uint32_t i = 0; i < o.via.array.size; ++i) {
                std::string why = unholdable_at(o.via.array.ptr[i], depth + 1, max_depth);
                if (!why.empty()) return why;
            }
            return "";
        case msgpack::type::MAP:
            if (depth + 1 > max_depth) return "nesting deeper than " + std::to_string(max_depth);
            for (uint32_t i = 0; i < o.via.map.size; ++i) {
                const msgpack::object_kv& kv = o.via.map.ptr[i];
                // The key's type is tested before via.str is read, since that union member means
                // something only for a STR.
                if (kv.key.type != msgpack::type::STR) return "a map key that is not a text";
                std::string why = text_problem(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size));
                if (why.empty()) why = unholdable_at(kv.val, depth + 1, max_depth);
                if (!why.empty()) return why;
            }
            return "";
        // Nil, booleans, integers, floats and binary data have nothing here to object to.
        default:
            return "";
    }
}

std::string kind_of(lumo_object_t v) { return lumo_type_get_name(lumo_get_type(v)); }

// The sizes settle it first. memcmp is skipped for two empty runs, because it may not be given a
// null pointer even with a length of 0.
bool same_bytes(const char* a, size_t a_size, const void* b, size_t b_size) {
    return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

// Boils the msgpack map down to the entries a decoder should keep, then walks the dictionary in
// step with them, so order counts as well as content. Values go back through difference(), which
// calls this again for nested maps. `theirs` has to be a MAP, as via.map is read unchecked.
std::string map_difference(const msgpack::object& theirs, lumo_object_t ours) {
    // Each key once, in its first place, standing for its last value.
    struct entry {
        std::string_view key;
        const msgpack::object* value;
    };
    // For {"a": 1, "b": 2, "a": 3} this ends as a with 3, then b with 2. The entries are views and
    // pointers into `theirs`, valid only while its storage lives.
    std::vector<entry> held;
    for (uint32_t i = 0; i < theirs.via.map.size; ++i) {
        const msgpack::object_kv& kv = theirs.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) return "a key that is not a text was read";
        const std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
        bool seen = false;
        for (entry& e : held) {
            if (e.key == key) {
                e.value = &kv.val;
                seen = true;
                break;
            }
        }
        if (!seen) held.push_back({key, &kv.val});
    }
    if (lumo_get_type(ours) != LUMO_TYPE_DICTIONARY) return "map read as " + kind_of(ours);
    // Compared before the walk, because a dictionary that merely ended early would otherwise show
    // no difference: the callback sees only the entries that are there.
    if (lumo_dictionary_get_count(ours) != held.size()) {
        return "map of " + std::to_string(held.size()) + " keys read with " +
               std::to_string(lumo_dictionary_get_count(ours));
    }
    size_t i = 0;
    std::string d;
    lumo_dictionary_apply(ours, [&](const char* key, lumo_object_t value) {
        // The bound on i keeps held from being read past its end should the walk give more entries
        // than the count promised.
        if (i >= held.size() || held[i].key != key) {
            d = std::string("key \"") + key + "\" out of place";
        } else {
            d = difference(*held[i].value, value);
            if (!d.empty()) d = std::string(key) + ": " + d;
        }
        ++i;
        return d.empty();
    });
    return d;
}

}  // namespace

// Any exception from unpack, whether for short input, a bad byte or a limit passed, becomes a
// plain false. `out` may already hold a value when false is returned for leftover bytes, so
// callers go by the result and not by `out`.
bool msgpack_reads(const char* bytes, size_t size, msgpack::object_handle& out) {
    try {
        size_t offset = 0;
        // In order: array entries, map entries, then str, bin and ext bytes, then depth. An array
        // claiming 1048577 entries is one over the first limit and counts as refused.
        const msgpack::unpack_limit limits(1 << 20, 1 << 20, 0xffffffff, 0xffffffff, 0xffffffff, 1024);
        out = msgpack::unpack(bytes, size, offset, nullptr, nullptr, limits);
        // unpack stops after one value and leaves offset behind it. For "\x80\x80" the offset is 1
        // and the size 2, so the body is not exactly one value.
        return offset == size;
    } catch (const std::exception&) {
        return false;
    }
}

// Starting at 0 makes the outermost container the first level: with max_depth 0 even an empty
// array is refused, while a bare integer passes.
std::string unholdable(const msgpack::object& theirs, uint32_t max_depth) { return unholdable_at(theirs, 0, max_depth); }

// The msgpack type picks the one platform type that `ours` must have, and the value is then
// compared within it. Nested differences gain their path on the way out: {"a": [1, 2]} read with 3
// in last place gives a text beginning "a: [1] integer 2".
std::string difference(const msgpack::object& theirs, lumo_object_t ours) {
    const lumo_type_t type = lumo_get_type(ours);
    switch (theirs.type) {
        case msgpack::type::NIL:
            return type == LUMO_TYPE_NULL ? "" : "nil read as " + kind_of(ours);
        case msgpack::type::BOOLEAN:
            return type == LUMO_TYPE_BOOL && lumo_bool_get_value(ours) == theirs.via.boolean ? "" : "bool differs";
        case msgpack::type::POSITIVE_INTEGER:
            // The decoder is held to one integer type by range: 9223372036854775807 must come back
            // as INT64, and 9223372036854775808 as UINT64. The cast in the other return is exact
            // because of this split.
            if (theirs.via.u64 > static_cast<uint64_t>(INT64_MAX)) {
                return type == LUMO_TYPE_UINT64 && lumo_uint64_get_value(ours) == theirs.via.u64 ? ""
                                                                                                  : "large integer differs";
            }
            // A wrong value of the right kind takes this text too, so the kind it names may be the
            // expected one.
            return type == LUMO_TYPE_INT64 && lumo_int64_get_value(ours) == static_cast<int64_t>(theirs.via.u64)
                       ? ""
                       : "integer " + std::to_string(theirs.via.u64) + " read as " + kind_of(ours);
        case msgpack::type::NEGATIVE_INTEGER:
            return type == LUMO_TYPE_INT64 && lumo_int64_get_value(ours) == theirs.via.i64 ? "" : "negative differs";
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: {
            if (type != LUMO_TYPE_DOUBLE) return "float read as " + kind_of(ours);
            const double a = theirs.via.f64;
            const double b = lumo_double_get_value(ours);
            // NaN equals nothing under ==, so two NaNs are matched apart, whatever their payloads.
            // The sign bits tell 0.0 from -0.0, which == calls equal.
            const bool same = (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
            return same ? "" : "float differs";
        }
        case msgpack::type::STR:
            return type == LUMO_TYPE_STRING && same_bytes(theirs.via.str.ptr, theirs.via.str.size,
                                                          lumo_string_get_string_ptr(ours), lumo_string_get_length(ours))
                       ? ""
                       : "text differs";
        case msgpack::type::BIN:
            return type == LUMO_TYPE_DATA && same_bytes(theirs.via.bin.ptr, theirs.via.bin.size,
                                                        lumo_data_get_bytes_ptr(ours), lumo_data_get_length(ours))
                       ? ""
                       : "data differs";
        case msgpack::type::EXT: {
            // Only the uint64 ext is read; its value is big-endian.
            if (theirs.via.ext.type() != 1 || theirs.via.ext.size != 8 || type != LUMO_TYPE_UINT64) return "ext differs";
            uint64_t v = 0;
            // The cast keeps a byte of 0x80 or more from being sign-extended over the bits
            // gathered so far. Bytes ending in 01 00 after six zeros give 256.
            for (uint32_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(theirs.via.ext.data()[i]);
            return lumo_uint64_get_value(ours) == v ? "" : "uint64 ext differs";
        }
        case msgpack::type::ARRAY: {
            // Equal counts are settled first, so that each index below exists on both sides.
            if (type != LUMO_TYPE_ARRAY || lumo_array_get_count(ours) != theirs.via.array.size) return "array differs";
            for (uint32_t i = 0; i < theirs.via.array.size; ++i) {
                const std::string d = difference(theirs.via.array.ptr[i], lumo_array_get_value(ours, i));
                if (!d.empty()) return "[" + std::to_string(i) + "] " + d;
            }
            return "";
        }
        case msgpack::type::MAP:
            return map_difference(theirs, ours);
    }
    return "unknown msgpack type";
}

// Runs both decoders over the same bytes and sorts the outcome by who read it. A null `ours` is
// the decoder's refusal, which is right if msgpack-c refused too or if unholdable() finds a
// reason.
std::string decoder_disagreement(const char* bytes, size_t size, uint32_t max_depth) {
    msgpack::object_handle theirs;
    const bool they_read = msgpack_reads(bytes, size, theirs);
    std::string why;
    lumo_object_t ours = lumo::wire::decode(bytes, size, max_depth, &why);
    std::string verdict;
    if (ours == nullptr) {
        // they_read guards the look at `theirs`: without it, a body both sides refuse could be
        // judged by an unset handle and reported as a disagreement.
        if (they_read && unholdable(theirs.get(), max_depth).empty()) {
            verdict = "refused what msgpack-c reads and the platform can hold (" + why + ")";
        }
    } else if (!they_read) {
        verdict = "read what msgpack-c refuses, as " + kind_of(ours);
    } else if (const std::string lacking = unholdable(theirs.get(), max_depth); !lacking.empty()) {
        verdict = "read what the platform cannot hold: " + lacking;
    } else {
        // Reached only when both read the body and unholdable() found nothing, so map keys are
        // known to be texts by now.
        verdict = difference(theirs.get(), ours);
        if (!verdict.empty()) verdict = "read to another value: " + verdict;
    }
    // Released only here, after the verdict is built, because kind_of() and difference() still
    // read the object.
    lumo_release(ours);
    return verdict;
}

}  // namespace velk::test
