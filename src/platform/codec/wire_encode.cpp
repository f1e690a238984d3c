// SPDX-License-Identifier: Apache-2.0
// Encoding Lumo values as msgpack (the layout is in wire_codec.h).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/msgpack_forms.h"
#include "codec/wire_codec.h"
#include "object/array_object.h"
#include "object/dictionary_object.h"
#include "object/scalar_objects.h"
#include "object/text_utf8.h"

namespace lumo::wire {

namespace {

using namespace lumo::detail;

using forms::kMaxWireLength;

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

    bool container(uint32_t depth, uint64_t count, const char* what);

    std::string& out_;
    const size_t start_;
    const uint32_t max_depth_;
    const uint64_t max_bytes_;
};

bool encoder::text(std::string_view t, const char* what, bool checked) {
    if (t.size() > kMaxWireLength) return fail(std::string(what) + " is too long for the wire");
    if (!checked && !is_utf8_text(t.data(), t.size())) return fail(std::string(what) + " is not UTF-8 text without NUL");
    if (!room_for(t.size())) return false;
    forms::text_header(out_, static_cast<uint32_t>(t.size()));
    out_.append(t.data(), t.size());
    return within_limit();
}

bool encoder::container(uint32_t depth, uint64_t count, const char* what) {
    if (depth >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
    if (count > kMaxWireLength) return fail(std::string(what) + " has too many entries for the wire");
    return true;
}

bool encoder::value(const lumo_object* object, uint32_t depth) {
    if (object == nullptr) return fail("a null object cannot be encoded");
    const lumo_type_s* type = object->type;
    if (type == &dictionary_type) {
        const auto* dictionary = static_cast<const dictionary_object*>(object);
        const auto& entries = dictionary->entries();
        if (!container(depth, entries.size(), "a dictionary")) return false;
        forms::map_header(out_, static_cast<uint32_t>(entries.size()));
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
        forms::array_header(out_, static_cast<uint32_t>(values.size()));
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
        forms::integer(out_, static_cast<const int64_object*>(object)->value);
    } else if (type == &uint64_type) {
        forms::uint64_ext(out_, static_cast<const uint64_object*>(object)->value);
    } else if (type == &bool_type) {
        forms::boolean(out_, static_cast<const bool_object*>(object)->value);
    } else if (type == &double_type) {
        forms::float64(out_, static_cast<const double_object*>(object)->value);
    } else if (type == &null_type) {
        forms::nil(out_);
    } else if (type == &data_type) {
        const auto& bytes = static_cast<const data_object*>(object)->bytes;
        if (bytes.size() > kMaxWireLength) return fail("data is too long for the wire");
        if (!room_for(bytes.size())) return false;
        forms::bin_header(out_, static_cast<uint32_t>(bytes.size()));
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
