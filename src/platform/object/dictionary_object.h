// SPDX-License-Identifier: Apache-2.0
// Dictionaries (and errors, which are dictionaries of the error type).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "object/key_index.h"
#include "object/object_internal.h"
#include "object/stored_text.h"
#include "object/type_identities.h"

namespace lumo::detail {

class dictionary_object final : public lumo_object {
public:
    struct entry {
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
    // Borrowed value under `key`, or null.
    lumo_object_t find(std::string_view key) const;
    // Stores `value` under `key`, taking over the caller's reference; a key
    // set again keeps its place and drops its old value. `key_arena`: where
    // a new key is copied (stored_text.h).
    void set_adopting(std::string_view key, lumo_object_t value, object_arena* key_arena = nullptr);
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
    // With an index, also gives the key's hash for a following insertion.
    size_t position_of(std::string_view key, uint32_t* key_hash) const;

    entry_list entries_;
    // Several threads may encode one dictionary at once: what they store is
    // the same.
    mutable std::atomic<bool> keys_checked_{false};
    // Built once the dictionary grows past linear_search_limit entries, and
    // kept up to date by every change, so that lookups never write (several
    // threads may read one dictionary at once).
    key_index index_;
};

// The dictionary (or error) behind an object, or null for any other kind.
dictionary_object* as_dictionary(lumo_object_t object);
const dictionary_object* as_dictionary(const lumo_object* object);

}  // namespace lumo::detail
