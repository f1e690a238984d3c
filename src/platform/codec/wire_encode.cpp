// SPDX-License-Identifier: Apache-2.0
// Encoding Lumo values as msgpack (the layout is in wire_codec.h).
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/msgpack_forms.h"
#include "codec/wire_codec.h"
#include "contract/assert.h"
#include "object/array_object.h"
#include "object/dictionary_object.h"
#include "object/scalar_objects.h"
#include "object/text_utf8.h"

namespace lumo::wire {

namespace {

using namespace lumo::detail;

using forms::kMaxWireLength;

// Two passes: the first walks the value, checks everything in the order the
// bytes come (so that of two problems the earlier one is told) and adds up
// the size; the second writes at raw positions into room reserved once. So
// a body is one reservation, and nothing is written for one that fails.
class encoder {
public:
    encoder(uint32_t max_depth, size_t max_bytes) : max_depth_(max_depth), max_bytes_(max_bytes) {}

    bool measure(const lumo_object* object, uint32_t depth);
    static char* write(const lumo_object* object, char* at);
    uint64_t size() const { return size_; }
    refusal why;

private:
    bool fail(refusal_code code, const char* subject = nullptr, uint64_t limit = 0) {
        why = refusal{code, subject, limit};
        return false;
    }
    // Counts `more` bytes; false once the encoding passes the limit. Inline
    // in every step of the walk (a compare and an add), as are the text and
    // container checks below.
    inline __attribute__((always_inline)) bool add(uint64_t more) {
        if (more > max_bytes_ - size_) return fail(refusal_code::too_large, nullptr, max_bytes_);
        size_ += more;
        return true;
    }
    // A text, a key's (`is_key`) or a string's. `checked`: it is already
    // known to be UTF-8 without NUL.
    inline __attribute__((always_inline)) bool text(std::string_view t, bool is_key, bool checked);
    // A dictionary's (`is_map`) or an array's.
    inline __attribute__((always_inline)) bool container(uint32_t depth, uint64_t count, bool is_map);
    // `length` bytes from `from`, which may be null when there are none.
    static char* copy(const void* from, size_t length, char* at) {
        if (length != 0) std::memcpy(at, from, length);
        return at + length;
    }
    static char* write_text(std::string_view t, char* at) {
        return copy(t.data(), t.size(), forms::text_form::write(at, static_cast<uint32_t>(t.size())));
    }

    const uint32_t max_depth_;
    const uint64_t max_bytes_;
    uint64_t size_ = 0;
};

inline __attribute__((always_inline)) bool encoder::text(std::string_view t, bool is_key, bool checked) {
    if (t.size() > kMaxWireLength) return fail(is_key ? refusal_code::key_too_long : refusal_code::string_too_long);
    if (!checked && !is_utf8_text(t.data(), t.size())) {
        return fail(is_key ? refusal_code::key_not_utf8 : refusal_code::string_not_utf8);
    }
    return add(forms::text_form::size(static_cast<uint32_t>(t.size())) + t.size());
}

inline __attribute__((always_inline)) bool encoder::container(uint32_t depth, uint64_t count, bool is_map) {
    if (depth >= max_depth_) return fail(refusal_code::too_deep, nullptr, max_depth_);
    if (count > kMaxWireLength) return fail(is_map ? refusal_code::dictionary_too_long : refusal_code::array_too_long);
    return true;
}

bool encoder::measure(const lumo_object* object, uint32_t depth) {
    if (object == nullptr) return fail(refusal_code::null_object);
    const lumo_type_s* type = object->type;
    if (type == &dictionary_type) {
        const auto* dictionary = static_cast<const dictionary_object*>(object);
        const auto& entries = dictionary->entries();
        if (!container(depth, entries.size(), true)) return false;
        if (!add(forms::map_form::size(static_cast<uint32_t>(entries.size())))) return false;
        const bool keys_checked = dictionary->keys_checked();
        for (const dictionary_object::entry& e : entries) {
            if (!text(e.key.view(), true, keys_checked) || !measure(e.value, depth + 1)) return false;
        }
        if (!keys_checked) dictionary->set_keys_checked();
        return true;
    }
    if (type == &array_type) {
        const auto& values = static_cast<const array_object*>(object)->values;
        if (!container(depth, values.size(), false)) return false;
        if (!add(forms::array_form::size(static_cast<uint32_t>(values.size())))) return false;
        for (const lumo_object* v : values) {
            if (!measure(v, depth + 1)) return false;
        }
        return true;
    }
    if (type == &string_type) {
        // Checked once per string: is_utf8 keeps its verdict.
        const auto* string = static_cast<const string_object*>(object);
        return text(string->text.view(), false, string->is_utf8());
    }
    if (type == &int64_type) return add(forms::integer_size(static_cast<const int64_object*>(object)->value));
    if (type == &uint64_type) return add(forms::kUint64Size);
    if (type == &bool_type) return add(forms::kBoolSize);
    if (type == &double_type) return add(forms::kFloat64Size);
    if (type == &null_type) return add(forms::kNilSize);
    if (type == &data_type) {
        const auto& bytes = static_cast<const data_object*>(object)->bytes;
        if (bytes.size() > kMaxWireLength) return fail(refusal_code::data_too_long);
        return add(forms::bin_form::size(static_cast<uint32_t>(bytes.size())) + bytes.size());
    }
    return fail(refusal_code::unencodable_type, type->name);
}

// Only for a value measure() accepted: every check is behind it.
char* encoder::write(const lumo_object* object, char* at) {
    const lumo_type_s* type = object->type;
    if (type == &dictionary_type) {
        const auto& entries = static_cast<const dictionary_object*>(object)->entries();
        at = forms::map_form::write(at, static_cast<uint32_t>(entries.size()));
        for (const dictionary_object::entry& e : entries) at = write(e.value, write_text(e.key.view(), at));
        return at;
    }
    if (type == &array_type) {
        const auto& values = static_cast<const array_object*>(object)->values;
        at = forms::array_form::write(at, static_cast<uint32_t>(values.size()));
        for (const lumo_object* v : values) at = write(v, at);
        return at;
    }
    if (type == &string_type) return write_text(static_cast<const string_object*>(object)->text.view(), at);
    if (type == &int64_type) return forms::integer(at, static_cast<const int64_object*>(object)->value);
    if (type == &uint64_type) return forms::uint64_ext(at, static_cast<const uint64_object*>(object)->value);
    if (type == &bool_type) return forms::boolean(at, static_cast<const bool_object*>(object)->value);
    if (type == &double_type) return forms::float64(at, static_cast<const double_object*>(object)->value);
    if (type == &null_type) return forms::nil(at);
    const auto& bytes = static_cast<const data_object*>(object)->bytes;
    return copy(bytes.data(), bytes.size(), forms::bin_form::write(at, static_cast<uint32_t>(bytes.size())));
}

}  // namespace

bool encode(lumo_object_t object, std::string& out, uint32_t max_depth, std::string* why, size_t max_bytes) {
    refusal refused;
    if (encode(object, out, max_depth, refused, max_bytes)) return true;
    if (why != nullptr) *why = refusal_text(refused);
    return false;
}

bool encode(lumo_object_t object, std::string& out, uint32_t max_depth, refusal& why, size_t max_bytes) {
    const size_t start = out.size();
    try {
        encoder e(max_depth, max_bytes);
        if (!e.measure(object, 0)) {
            why = e.why;
            return false;
        }
        out.resize(start + static_cast<size_t>(e.size()));
        // The second pass writes what the first measured; anything else means
        // the value changed between them, which no thread may do to a value
        // being sent.
        const char* written_to = encoder::write(object, out.data() + start);
        LUMO_ASSERT_INVARIANT(written_to == out.data() + out.size());
        return true;
    } catch (const std::exception&) {
        out.resize(start);
        why = refusal{refusal_code::out_of_memory};
    }
    return false;
}

}  // namespace lumo::wire
