// SPDX-License-Identifier: Apache-2.0
// The scalar kinds: string, int64, uint64, bool, double, data and null.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "object/object_internal.h"
#include "object/type_identities.h"

namespace lumo::detail {

struct string_object final : lumo_object {
    // `checked`: the text is known to be UTF-8 without NUL (the decoder
    // checked it on its way in).
    explicit string_object(std::string text, bool checked = false)
        : lumo_object(&string_type), text(std::move(text)), verdict(checked ? utf8_yes : utf8_unknown) {}
    void describe(std::string& out, int indent) const override;
    // Whether the text is UTF-8 without NUL, checked once per text however
    // often it is sent (the text never changes).
    bool is_utf8() const;
    const std::string text;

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

struct data_object final : lumo_object {
    data_object(const void* bytes, size_t length);
    void describe(std::string& out, int indent) const override;
    const std::vector<unsigned char> bytes;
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
