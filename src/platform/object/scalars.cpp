// SPDX-License-Identifier: Apache-2.0
// The scalar kinds and their part of the C surface.
#include <charconv>
#include <cmath>
#include <cstring>

#include "object/describe_text.h"
#include "object/scalar_objects.h"
#include "object/text_utf8.h"

namespace lumo::detail {

namespace {

// Data descriptions show this many bytes at most: enough to recognise a
// value, while a large blob costs no more than a short line.
constexpr size_t described_data_bytes = 32;

// lumo_retain and lumo_release return early once this flag is set, so the count stays put and the
// object is never destroyed. The write is a plain one: it has to happen before another thread can
// reach the object, as it does inside the static initialisers below.
lumo_object_t make_immortal(lumo_object_t object) {
    object->immortal = true;
    return object;
}

}  // namespace

void string_object::describe(std::string& out, int) const {
    out += "<string: ";
    append_quoted(out, text.data(), text.size());
    out += ">";
}

// The first call scans the text and stores the verdict; later calls only read it. Relaxed order is
// enough because threads that race here compute the same answer from the same text. The cached
// answer holds only while the text stays unchanged.
bool string_object::is_utf8() const {
    uint8_t known = verdict.load(std::memory_order_relaxed);
    if (known == utf8_unknown) {
        known = is_utf8_text(text.data(), text.size()) ? utf8_yes : utf8_no;
        verdict.store(known, std::memory_order_relaxed);
    }
    return known == utf8_yes;
}

void int64_object::describe(std::string& out, int) const {
    out += "<int64: " + std::to_string(value) + ">";
}

void uint64_object::describe(std::string& out, int) const {
    out += "<uint64: " + std::to_string(value) + ">";
}

void bool_object::describe(std::string& out, int) const { out += value ? "<bool: true>" : "<bool: false>"; }

void double_object::describe(std::string& out, int) const {
    out += "<double: ";
    if (std::isnan(value)) {
        // The sign is read with signbit because every ordering comparison with a NaN is false, so
        // value < 0 could not tell the two apart.
        out += std::signbit(value) ? "-nan" : "nan";
    } else {
        // The shortest text that reads back as the same double.
        char buffer[64];
        // The shortest form of a double needs at most 24 characters, as in
        // -2.2250738585072014e-308, so the buffer cannot run out and the error code goes
        // unchecked. No NUL is written, hence the append by range.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }
    out += ">";
}

// A null pointer forces the size to 0 whatever the caller passed, and an empty run takes no block.
byte_run::byte_run(const void* bytes, size_t size) : size_(bytes == nullptr ? 0 : size) {
    if (size_ == 0) return;
    auto* copy = static_cast<unsigned char*>(block_cache::take(block_cache::rounded(size_)));
    std::memcpy(copy, bytes, size_);
    data_ = copy;
    owned_ = true;
}

byte_run::~byte_run() {
    // The block goes back under the same rounded size it was taken with, so size_ must not change
    // while the run owns its bytes.
    if (owned_) block_cache::give(const_cast<unsigned char*>(data_), block_cache::rounded(size_));
}

void data_object::describe(std::string& out, int) const {
    static const char digits[] = "0123456789abcdef";
    out += "<data: ";
    append_count(out, bytes.size(), "byte", "bytes");
    if (!bytes.empty()) {
        out += ": ";
        // With 40 bytes, the first 32 appear as 64 hex digits followed by "..."; with exactly 32
        // there are no dots.
        const size_t shown = bytes.size() < described_data_bytes ? bytes.size() : described_data_bytes;
        for (size_t i = 0; i < shown; ++i) {
            // High half first: 0xAB gives index 10, then 11, and so "ab".
            out.push_back(digits[bytes[i] >> 4]);
            out.push_back(digits[bytes[i] & 0xF]);
        }
        if (shown < bytes.size()) out += "...";
    }
    out += ">";
}

void null_object::describe(std::string& out, int) const { out += "<null>"; }

lumo_object_t shared_null() {
    static lumo_object_t const instance = make_immortal(make_object<null_object>());
    return instance;
}

lumo_object_t shared_bool(bool value) {
    // Both constants are made on the first call, whichever value it asks for; the language runs
    // each initialiser once even when threads race.
    static lumo_object_t const yes = make_immortal(make_object<bool_object>(true));
    static lumo_object_t const no = make_immortal(make_object<bool_object>(false));
    return value ? yes : no;
}

}  // namespace lumo::detail

using lumo::detail::as_kind;
using lumo::detail::make_object;

lumo_object_t lumo_string_create(const char* text) {
    if (text == nullptr) return nullptr;
    // The view ends at the first NUL, so "ab\0cd" makes a string of length 2.
    return make_object<lumo::detail::string_object>(std::string_view(text));
}

// The pointer refers to the text the object keeps, so it must not be used after the object is
// gone.
const char* lumo_string_get_string_ptr(lumo_object_t string) {
    const auto* s = as_kind<lumo::detail::string_object>(string, LUMO_TYPE_STRING);
    return s == nullptr ? nullptr : s->text.c_str();
}

// Counts bytes, not characters: "é" in UTF-8 gives 2.
size_t lumo_string_get_length(lumo_object_t string) {
    const auto* s = as_kind<lumo::detail::string_object>(string, LUMO_TYPE_STRING);
    return s == nullptr ? 0 : s->text.size();
}

lumo_object_t lumo_int64_create(int64_t value) { return make_object<lumo::detail::int64_object>(value); }

int64_t lumo_int64_get_value(lumo_object_t object) {
    const auto* o = as_kind<lumo::detail::int64_object>(object, LUMO_TYPE_INT64);
    // A stored 0 and an object of another kind give the same answer; lumo_get_type tells them
    // apart.
    return o == nullptr ? 0 : o->value;
}

lumo_object_t lumo_uint64_create(uint64_t value) { return make_object<lumo::detail::uint64_object>(value); }

uint64_t lumo_uint64_get_value(lumo_object_t object) {
    const auto* o = as_kind<lumo::detail::uint64_object>(object, LUMO_TYPE_UINT64);
    return o == nullptr ? 0 : o->value;
}

lumo_object_t lumo_bool_create(bool value) { return lumo::detail::shared_bool(value); }

bool lumo_bool_get_value(lumo_object_t object) {
    const auto* o = as_kind<lumo::detail::bool_object>(object, LUMO_TYPE_BOOL);
    return o != nullptr && o->value;
}

lumo_object_t lumo_double_create(double value) { return make_object<lumo::detail::double_object>(value); }

double lumo_double_get_value(lumo_object_t object) {
    const auto* o = as_kind<lumo::detail::double_object>(object, LUMO_TYPE_DOUBLE);
    return o == nullptr ? 0.0 : o->value;
}

lumo_object_t lumo_data_create(const void* bytes, size_t length) {
    // Refused here because byte_run would quietly turn the pair into an empty run. Null with
    // length 0 passes and makes empty data.
    if (bytes == nullptr && length != 0) return nullptr;
    return make_object<lumo::detail::data_object>(bytes, length);
}

const void* lumo_data_get_bytes_ptr(lumo_object_t data) {
    // Static, so that its address stays valid after the return.
    static const unsigned char no_bytes = 0;
    const auto* o = as_kind<lumo::detail::data_object>(data, LUMO_TYPE_DATA);
    if (o == nullptr) return nullptr;
    // Empty data still answers a pointer, so that null keeps meaning "not data".
    return o->bytes.empty() ? &no_bytes : o->bytes.data();
}

size_t lumo_data_get_length(lumo_object_t data) {
    const auto* o = as_kind<lumo::detail::data_object>(data, LUMO_TYPE_DATA);
    return o == nullptr ? 0 : o->bytes.size();
}

// Every call returns the same immortal object, so a caller may release it like any other without
// effect.
lumo_object_t lumo_null_create(void) { return lumo::detail::shared_null(); }
