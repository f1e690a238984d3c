// SPDX-License-Identifier: Apache-2.0
// Dictionaries (and errors, which are dictionaries of the error type).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "object/key_index.h"
#include "object/object_internal.h"
#include "object/stored_text.h"
#include "object/type_identities.h"

namespace lumo::detail {

// Whether two keys of `size` bytes are the same, without a call: keys are
// short, and many share a long prefix and suffix ("__kVelkMessageServices",
// "DictionaryKey"), so eight bytes from the middle go first and settle most
// mismatches.
inline bool same_key_bytes(const char* a, const char* b, size_t size) {
    const auto load64 = [](const char* p) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    };
    const auto load32 = [](const char* p) {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    };
    if (size >= 8) {
        const size_t middle = size / 2 - 4;
        if (load64(a + middle) != load64(b + middle)) return false;
        for (size_t at = 0; at + 8 <= size; at += 8) {
            if (load64(a + at) != load64(b + at)) return false;
        }
        return load64(a + size - 8) == load64(b + size - 8);
    }
    if (size >= 4) return load32(a) == load32(b) && load32(a + size - 4) == load32(b + size - 4);
    for (size_t at = 0; at < size; ++at) {
        if (a[at] != b[at]) return false;
    }
    return true;
}

class dictionary_object final : public lumo_object {
public:
    struct entry {
        entry(stored_text&& key, lumo_object_t value) : key(std::move(key)), value(value) {}
        // A decoded entry, made in place (stored_text::borrowed).
        entry(stored_text::borrowed_t, const char* key, size_t size, lumo_object_t value)
            : key(stored_text::borrowed, key, size), value(value) {}
        stored_text key;
        lumo_object_t value;  // owned, never null
    };

    using entry_list = std::vector<entry, arena_allocator<entry>>;

    // `arena`: the arena this dictionary is made in, if any; its entries
    // take their first memory from there too.
    explicit dictionary_object(const lumo_type_s* type = &dictionary_type, object_arena* arena = nullptr)
        : lumo_object(type), entries_(arena_allocator<entry>(arena)) {}
    ~dictionary_object() override;
    void describe(std::string& out, int indent) const override;

    size_t count() const { return entries_.size(); }
    const entry_list& entries() const { return entries_; }
    // Borrowed value under `key`, or null. Several threads may look up in
    // one dictionary at once: a lookup writes nothing.
    lumo_object_t find(std::string_view key) const {
        if (!index_.empty()) return find_indexed(key);
        for (const entry& e : entries_) {
            if (e.key.size() == key.size() && same_key_bytes(e.key.data(), key.data(), key.size())) return e.value;
        }
        return nullptr;
    }
    // Stores `value` under `key`, taking over the caller's reference; a key
    // set again keeps its place and drops its old value. `key_arena`: where
    // a new key is copied (stored_text.h).
    void set_adopting(std::string_view key, lumo_object_t value, object_arena* key_arena = nullptr);
    // The decoder's insertion, while its arena is making: as set_adopting,
    // with a key of `size` bytes at `key`, NUL-terminated, that the arena
    // keeps (stored_text::borrowed), so nothing is copied. The first
    // entries are appended without a search; finish_decoded (or the entry
    // after them) settles a key that came twice, as set_adopting would
    // have: its first place, its last value.
    void append_decoded(const char* key, size_t size, lumo_object_t value) {
        if (entries_.size() < unsearched_entries) {
            append_unsearched(key, size, value);
        } else {
            append_searched(key, size, value);
        }
    }
    // Every entry is in: the dictionary is as set_adopting would have made
    // it, its keys checked by the decoder.
    void finish_decoded() {
        if (unsettled_) settle_repeated_keys();
        set_keys_checked();
    }
    void remove(std::string_view key);

    // Whether every key is known to be UTF-8 without NUL: set by whoever
    // checked them all (the decoder, the encoder), cleared by a new key.
    bool keys_checked() const { return keys_checked_.load(std::memory_order_relaxed); }
    void set_keys_checked() const { keys_checked_.store(true, std::memory_order_relaxed); }
    // Sets aside room for `entries` entries in all (never shrinks).
    void reserve(size_t entries) { entries_.reserve(entries); }

    // Where a received message came from (see object_internal.h).
    message_origin origin;
    bool has_origin = false;
    // Made by lumo_dictionary_create_reply: `origin` is the request's.
    bool is_reply = false;

private:
    // Entries a decoded dictionary appends before it searches: up to here
    // a scan for repeated keys at the end costs less than a search per
    // entry (and no index is built below it).
    static constexpr size_t unsearched_entries = 16;

    void append_unsearched(const char* key, size_t size, lumo_object_t value) {
        try {
            entries_.emplace_back(stored_text::borrowed, key, size, value);
        } catch (...) {
            lumo_release(value);
            throw;
        }
        unsettled_ = true;
    }
    void append_searched(const char* key, size_t size, lumo_object_t value);
    lumo_object_t find_indexed(std::string_view key) const;
    // Folds each repeated key of the entries appended unsearched into its
    // first entry, which takes the last value.
    void settle_repeated_keys();

    // With an index, also gives the key's hash for a following insertion.
    size_t position_of(std::string_view key, uint32_t* key_hash) const;
    // Stores `value` under `key` (taking over the reference); a new key's
    // entry is added by `add_entry`, only once the key is known to be new.
    template <class AddEntry>
    void put(std::string_view key, lumo_object_t value, AddEntry add_entry);
    // The dictionary lives in a decoded message's arena and is changed
    // after decoding: the message can no longer go whole.
    void note_change_after_decoding();

    entry_list entries_;
    // Several threads may encode one dictionary at once: what they store is
    // the same.
    mutable std::atomic<bool> keys_checked_{false};
    // Entries were appended unsearched and not yet settled (decoding only).
    bool unsettled_ = false;
    // Built once the dictionary grows past linear_search_limit entries, and
    // kept up to date by every change, so that lookups never write (several
    // threads may read one dictionary at once).
    key_index index_;
};

// The dictionary (or error) behind an object, or null for any other kind.
inline dictionary_object* as_dictionary(lumo_object_t object) {
    if (object == nullptr || (object->type != &dictionary_type && object->type != &error_type)) return nullptr;
    return static_cast<dictionary_object*>(object);
}
inline const dictionary_object* as_dictionary(const lumo_object* object) {
    return as_dictionary(const_cast<lumo_object_t>(object));
}

}  // namespace lumo::detail
