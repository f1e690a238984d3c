// SPDX-License-Identifier: Apache-2.0
// The scalar kinds: string, int64, uint64, bool, double, data and null.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "object/object_internal.h"
#include "object/stored_text.h"
#include "object/type_identities.h"

namespace lumo::detail {

struct string_object final : lumo_object {
    // `checked`: the text is known to be UTF-8 without NUL (the decoder
    // checked it on its way in).
    // `arena`: where a long text is copied (stored_text.h).
    explicit string_object(std::string_view text, bool checked = false, object_arena* arena = nullptr)
        : lumo_object(&string_type), text(text, arena), verdict(checked ? utf8_yes : utf8_unknown) {}
    // A decoded text, checked, left where it is (stored_text::borrowed).
    string_object(stored_text::borrowed_t, const char* text, size_t size)
        : lumo_object(&string_type), text(stored_text::borrowed, text, size), verdict(utf8_yes) {}
    void describe(std::string& out, int indent) const override;
    // Whether the text is UTF-8 without NUL, checked once per text however
    // often it is sent (the text never changes).
    bool is_utf8() const;
    const stored_text text;

private:
    enum : uint8_t { utf8_unknown, utf8_yes, utf8_no };
    // Several threads may send one string at once: the verdict they store
    // is the same.
    mutable std::atomic<uint8_t> verdict;
};

struct int64_object final : lumo_object {
    explicit int64_object(int64_t value) : lumo_object(&int64_type), value(value) {}
    void describe(std::string& out, int indent) const override;
    const int64_t value;
};

struct uint64_object final : lumo_object {
    explicit uint64_object(uint64_t value) : lumo_object(&uint64_type), value(value) {}
    void describe(std::string& out, int indent) const override;
    const uint64_t value;
};

// Only two exist: lumo_bool_create hands out immortal shared ones.
struct bool_object final : lumo_object {
    explicit bool_object(bool value) : lumo_object(&bool_type), value(value) {}
    void describe(std::string& out, int indent) const override;
    const bool value;
};

struct double_object final : lumo_object {
    explicit double_object(double value) : lumo_object(&double_type), value(value) {}
    void describe(std::string& out, int indent) const override;
    const double value;
};

// The bytes of a data object: its own block (block_cache.h), or, decoded,
// a run of the message's copy of its body, which its arena keeps.
class byte_run {
public:
    byte_run(const void* bytes, size_t size);
    byte_run(stored_text::borrowed_t, const unsigned char* bytes, size_t size) : data_(bytes), size_(size) {}
    ~byte_run();
    byte_run(const byte_run&) = delete;
    byte_run& operator=(const byte_run&) = delete;

    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    unsigned char operator[](size_t at) const { return data_[at]; }

private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool owned_ = false;
};

struct data_object final : lumo_object {
    data_object(const void* bytes, size_t length) : lumo_object(&data_type), bytes(bytes, length) {}
    data_object(stored_text::borrowed_t, const unsigned char* bytes, size_t length)
        : lumo_object(&data_type), bytes(stored_text::borrowed, bytes, length) {}
    void describe(std::string& out, int indent) const override;
    const byte_run bytes;
};

// Only one exists: lumo_null_create hands out an immortal shared one.
struct null_object final : lumo_object {
    null_object() : lumo_object(&null_type) {}
    void describe(std::string& out, int indent) const override;
};

// The shared immortal constants.
lumo_object_t shared_null();
lumo_object_t shared_bool(bool value);

// The object as the given kind, or null when it is of another kind.
template <class T>
const T* as_kind(const lumo_object* object, const lumo_type_s* type) {
    return object != nullptr && object->type == type ? static_cast<const T*>(object) : nullptr;
}

}  // namespace lumo::detail
