// SPDX-License-Identifier: Apache-2.0
// Encoding Lumo values as msgpack (the layout is in wire_codec.h).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/wire_codec.h"
#include "object/array_object.h"
#include "object/dictionary_object.h"
#include "object/scalar_objects.h"
#include "object/text_utf8.h"

namespace lumo::wire {

namespace {

using namespace lumo::detail;

// The largest length a msgpack header can state.
constexpr uint64_t max_wire_length = 0xFFFFFFFFu;

class encoder {
public:
    encoder(std::string& out, uint32_t max_depth, size_t max_bytes)
        : out_(out), start_(out.size()), max_depth_(max_depth), max_bytes_(max_bytes) {}

    bool value(const lumo_object* object, uint32_t depth);
    std::string why;

private:
    bool fail(std::string reason) {
        why = std::move(reason);
        return false;
    }
    // Checked before a body is copied, so that a large one is refused
    // before it is appended, and after every value.
    bool room_for(uint64_t more) {
        const uint64_t used = out_.size() - start_;
        if (used > max_bytes_ || more > max_bytes_ - used) return fail("the encoding is larger than the limit");
        return true;
    }
    bool within_limit() { return room_for(0); }
    // `checked`: the text is already known to be UTF-8 without NUL.
    bool text(std::string_view t, const char* what, bool checked);

    // msgpack written directly, each header in its shortest form (the forms
    // msgpack-c's packer picks).
    void tag(uint8_t byte) { out_.push_back(static_cast<char>(byte)); }
    // `byte` followed by `value` big-endian in sizeof(U) bytes.
    template <class U>
    void tagged(uint8_t byte, U value) {
        char bytes[1 + sizeof(U)];
        bytes[0] = static_cast<char>(byte);
        const auto bits = static_cast<uint64_t>(value);
        for (size_t i = 0; i < sizeof(U); ++i) bytes[1 + i] = static_cast<char>(bits >> (8 * (sizeof(U) - 1 - i)));
        out_.append(bytes, sizeof bytes);
    }
    // A length or count: `Small` ORed with it below `SmallLimit`, else the
    // 8-bit form (when there is one, `With8` non-zero), 16-bit or 32-bit.
    template <uint8_t Small, uint32_t SmallLimit, uint8_t With8, uint8_t With16, uint8_t With32>
    [[gnu::always_inline]] void sized(uint32_t n) {
        if (n < SmallLimit) {
            tag(static_cast<uint8_t>(Small | n));
        } else if (With8 != 0 && n < 256) {
            tagged(With8, static_cast<uint8_t>(n));
        } else if (n < 65536) {
            tagged(With16, static_cast<uint16_t>(n));
        } else {
            tagged(With32, n);
        }
    }
    void integer(int64_t v);
    bool container(uint32_t depth, uint64_t count, const char* what);

    std::string& out_;
    const size_t start_;
    const uint32_t max_depth_;
    const uint64_t max_bytes_;
};

bool encoder::text(std::string_view t, const char* what, bool checked) {
    if (t.size() > max_wire_length) return fail(std::string(what) + " is too long for the wire");
    if (!checked && !is_utf8_text(t.data(), t.size())) return fail(std::string(what) + " is not UTF-8 text without NUL");
    if (!room_for(t.size())) return false;
    sized<0xa0, 32, 0xd9, 0xda, 0xdb>(static_cast<uint32_t>(t.size()));
    out_.append(t.data(), t.size());
    return within_limit();
}

void encoder::integer(int64_t v) {
    if (v < -(int64_t{1} << 5)) {
        if (v < -(int64_t{1} << 31)) {
            tagged(0xd3, v);
        } else if (v < -(int64_t{1} << 15)) {
            tagged(0xd2, static_cast<int32_t>(v));
        } else if (v < -(int64_t{1} << 7)) {
            tagged(0xd1, static_cast<int16_t>(v));
        } else {
            tagged(0xd0, static_cast<int8_t>(v));
        }
    } else if (v < (int64_t{1} << 7)) {
        tag(static_cast<uint8_t>(v));  // positive or negative fixint
    } else if (v < (int64_t{1} << 8)) {
        tagged(0xcc, static_cast<uint8_t>(v));
    } else if (v < (int64_t{1} << 16)) {
        tagged(0xcd, static_cast<uint16_t>(v));
    } else if (v < (int64_t{1} << 32)) {
        tagged(0xce, static_cast<uint32_t>(v));
    } else {
        tagged(0xcf, static_cast<uint64_t>(v));
    }
}

bool encoder::container(uint32_t depth, uint64_t count, const char* what) {
    if (depth >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
    if (count > max_wire_length) return fail(std::string(what) + " has too many entries for the wire");
    return true;
}

bool encoder::value(const lumo_object* object, uint32_t depth) {
    if (object == nullptr) return fail("a null object cannot be encoded");
    const lumo_type_s* type = object->type;
    if (type == &dictionary_type) {
        const auto* dictionary = static_cast<const dictionary_object*>(object);
        const auto& entries = dictionary->entries();
        if (!container(depth, entries.size(), "a dictionary")) return false;
        sized<0x80, 16, 0, 0xde, 0xdf>(static_cast<uint32_t>(entries.size()));
        if (!within_limit()) return false;
        const bool keys_checked = dictionary->keys_checked();
        for (const dictionary_object::entry& e : entries) {
            if (!text(e.key.view(), "a key", keys_checked) || !value(e.value, depth + 1)) return false;
        }
        if (!keys_checked) dictionary->set_keys_checked();
        return true;
    }
    if (type == &array_type) {
        const auto& values = static_cast<const array_object*>(object)->values;
        if (!container(depth, values.size(), "an array")) return false;
        sized<0x90, 16, 0, 0xdc, 0xdd>(static_cast<uint32_t>(values.size()));
        if (!within_limit()) return false;
        for (const lumo_object* v : values) {
            if (!value(v, depth + 1)) return false;
        }
        return true;
    }
    if (type == &string_type) {
        // Checked once per string: is_utf8 keeps its verdict.
        const auto* string = static_cast<const string_object*>(object);
        return text(string->text.view(), "a string", string->is_utf8());
    }
    if (type == &int64_type) {
        integer(static_cast<const int64_object*>(object)->value);
    } else if (type == &uint64_type) {
        // fixext 8 of ext type 1.
        tagged(0xd7, static_cast<uint8_t>(1));
        const uint64_t v = static_cast<const uint64_object*>(object)->value;
        char big_endian[8];
        for (int i = 0; i < 8; ++i) big_endian[i] = static_cast<char>(v >> (56 - 8 * i));
        out_.append(big_endian, sizeof big_endian);
    } else if (type == &bool_type) {
        tag(static_cast<const bool_object*>(object)->value ? 0xc3 : 0xc2);
    } else if (type == &double_type) {
        // Always float64: msgpack's pack_double sends integral values as
        // integers, which would come back as int64 (and lose -0.0).
        const double v = static_cast<const double_object*>(object)->value;
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        char encoded[9] = {static_cast<char>(0xcb)};
        for (int i = 0; i < 8; ++i) encoded[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
        out_.append(encoded, sizeof encoded);
    } else if (type == &null_type) {
        tag(0xc0);
    } else if (type == &data_type) {
        const auto& bytes = static_cast<const data_object*>(object)->bytes;
        if (bytes.size() > max_wire_length) return fail("data is too long for the wire");
        if (!room_for(bytes.size())) return false;
        sized<0, 0, 0xc4, 0xc5, 0xc6>(static_cast<uint32_t>(bytes.size()));
        out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        return fail(std::string("an object of type ") + type->name + " cannot be encoded");
    }
    return within_limit();
}

}  // namespace

bool encode(lumo_object_t object, std::string& out, uint32_t max_depth, std::string* why, size_t max_bytes) {
    const size_t start = out.size();
    try {
        encoder e(out, max_depth, max_bytes);
        if (e.value(object, 0)) return true;
        out.resize(start);
        if (why != nullptr) *why = e.why;
    } catch (const std::exception&) {
        out.resize(start);
        if (why != nullptr) *why = "out of memory while encoding";
    }
    return false;
}

}  // namespace lumo::wire
