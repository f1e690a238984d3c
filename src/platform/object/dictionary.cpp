// SPDX-License-Identifier: Apache-2.0
// Dictionaries and their part of the C surface.

#include <cstring>

#include "object/describe_text.h"
#include "object/object_arena.h"
#include "object/dictionary_object.h"
#include "object/scalar_objects.h"

namespace lumo::detail {

namespace {

// Up to this many entries a scan is cheaper than hashing.
constexpr size_t linear_search_limit = 16;
// Room made on the first insertion into a dictionary nobody sized: requests
// and replies mostly hold a handful of entries, and growing 1, 2, 4 costs an
// allocation and a move of the entries each time.
constexpr size_t first_reserved_entries = 4;
// Positions are indexed as 32-bit numbers; a larger dictionary (only
// possible on 64-bit, and far past any frame) is searched by scanning.
constexpr size_t max_indexed_entries = 0xFFFFFFFEu;

// Reads a key for index_, which works with positions. `owner` is the address of the entry list
// itself, not of its elements, so it stays valid when the list grows and moves them.
std::string_view key_at(const void* owner, size_t position) {
    return static_cast<const dictionary_object::entry_list*>(owner)->operator[](position).key.view();
}

}  // namespace

// Each entry owns one reference to its value, and entries do not release it themselves, so it is
// done here.
dictionary_object::~dictionary_object() {
    for (entry& e : entries_) lumo_release(e.value);
    if (has_origin) lumo_release(origin.connection);
}

// Searches through index_ when there is one and by scanning otherwise. `key_hash` is written only
// in the indexed case; put relies on this and uses the hash only while index_ is not empty. An
// absent key gives npos.
size_t dictionary_object::position_of(std::string_view key, uint32_t* key_hash) const {
    if (!index_.empty()) {
        const uint32_t h = key_index::hash(key);
        if (key_hash != nullptr) *key_hash = h;
        return index_.find(key, h, &entries_, key_at);
    }
    const size_t size = key.size();
    const char* const wanted = key.data();
    for (size_t i = 0; i < entries_.size(); ++i) {
        // Lengths are compared first, so bytes are read only when both keys have the same size.
        const stored_text& k = entries_[i].key;
        if (k.size() == size && same_key_bytes(k.data(), wanted, size)) return i;
    }
    return key_index::npos;
}

// The value returned is still owned by the entry: no reference is added for the caller.
lumo_object_t dictionary_object::find_indexed(std::string_view key) const {
    const size_t position = position_of(key, nullptr);
    return position == key_index::npos ? nullptr : entries_[position].value;
}

// Takes over the caller's reference to `value` on each path: it ends up in an entry, or is
// released if adding fails. `add_entry` runs only when the key is absent and must append exactly
// one entry at the end; it lets each caller choose how the key is stored. A key already present
// keeps its place and its stored text.
template <class AddEntry>
void dictionary_object::put(std::string_view key, lumo_object_t value, AddEntry add_entry) {
    uint32_t key_hash = 0;
    const size_t position = position_of(key, &key_hash);
    if (position != key_index::npos) {
        // The new value is in place before the old one is released, so whatever that release
        // destroys cannot find a dead value in the entry.
        lumo_object_t old = entries_[position].value;
        entries_[position].value = value;
        lumo_release(old);
        return;
    }
    try {
        // Inside the try block, so that a failed reservation releases the value too.
        if (entries_.capacity() == 0) entries_.reserve(first_reserved_entries);
        add_entry();
    } catch (...) {
        lumo_release(value);
        throw;
    }
    const size_t count = entries_.size();
    if (count > max_indexed_entries) {
        index_.clear();
    } else if (!index_.empty()) {
        // The hash was filled in by position_of above, because index_ was already in use; the new
        // entry is the last one.
        index_.insert(key_hash, count - 1);
    } else if (count > linear_search_limit) {
        // The index's slots are memory outside any arena.
        if (arena != nullptr) arena->keep_parts();
        // Reached first at entry 17, one past the scan limit: all 17 are indexed at once, and
        // later insertions add one position each.
        index_.rebuild(count, &entries_, key_at);
    }
}

// Must run before the entries are touched. A dictionary made outside any arena has nothing to
// note.
void dictionary_object::note_change_after_decoding() {
    if (arena != nullptr) arena->keep_parts();
}

void dictionary_object::set_adopting(std::string_view key, lumo_object_t value, object_arena* key_arena) {
    note_change_after_decoding();
    put(key, value, [&] {
        // Cleared only when a key is added: replacing a value leaves the set of keys as it was.
        keys_checked_.store(false, std::memory_order_relaxed);
        entries_.emplace_back(stored_text(key, key_arena), value);
    });
}

// Unlike set_adopting, this does not note a change to the arena, and it hands over the key's own
// pointer as borrowed, so those bytes have to outlive the entry.
void dictionary_object::append_searched(const char* key, size_t size, lumo_object_t value) {
    // Repeats must be settled before the search, which stops at the first match. With a=1, a=2
    // pending, adding a=3 would overwrite the first entry, and settling afterwards would bring
    // back 2.
    if (unsettled_) settle_repeated_keys();
    put(std::string_view(key, size), value, [&] { entries_.emplace_back(stored_text::borrowed, key, size, value); });
}

// Leaves one entry per key, at the key's first position and with its last value. Entries may move
// while index_ is not updated, so this has to run before an index is built.
void dictionary_object::settle_repeated_keys() {
    unsettled_ = false;
    const size_t count = entries_.size();
    // Keys of different lengths differ: when no two lengths share a bit of
    // this mask, nothing came twice (most maps).
    uint64_t lengths_seen = 0;
    bool lengths_collide = false;
    for (const entry& e : entries_) {
        // Lengths 3 and 67 share bit 3, as 67 % 64 = 3. Such a false match only costs the full
        // comparison below; equal keys always share a bit, so no repeat is missed.
        const uint64_t bit = uint64_t{1} << (e.key.size() % 64);
        lengths_collide |= (lengths_seen & bit) != 0;
        lengths_seen |= bit;
    }
    if (!lengths_collide) return;
    const auto same_key = [this](size_t a, size_t b) {
        const stored_text& x = entries_[a].key;
        const stored_text& y = entries_[b].key;
        return x.size() == y.size() && same_key_bytes(x.data(), y.data(), x.size());
    };
    // Most maps repeat nothing: find the first repeat before moving anything.
    size_t first_repeat = count;
    // The inner break leaves only the inner loop; the test of first_repeat ends the outer one.
    for (size_t later = 1; later < count && first_repeat == count; ++later) {
        for (size_t earlier = 0; earlier < later; ++earlier) {
            if (same_key(earlier, later)) {
                first_repeat = later;
                break;
            }
        }
    }
    if (first_repeat == count) return;
    // Entries below `kept` are distinct and in their final places. Example: a=1, b=2, a=3, c=4 has
    // its first repeat at 2. There a takes 3 and 1 is released; then c moves down to place 2,
    // `kept` becomes 3 and the last entry is popped, leaving a=3, b=2, c=4.
    size_t kept = first_repeat;
    for (size_t next = first_repeat; next < count; ++next) {
        size_t earlier = 0;
        while (earlier < kept && !same_key(earlier, next)) ++earlier;
        if (earlier < kept) {
            // The later entry's reference passes to the earlier one. The leftover slot still holds
            // the pointer, but overwriting or popping it releases nothing, so the value is not
            // dropped twice.
            lumo_object_t old = entries_[earlier].value;
            entries_[earlier].value = entries_[next].value;
            lumo_release(old);
        } else {
            if (kept != next) entries_[kept] = std::move(entries_[next]);
            ++kept;
        }
    }
    while (entries_.size() > kept) entries_.pop_back();
}

void dictionary_object::remove(std::string_view key) {
    // An absent key returns before the change is noted, so a decoded message is not affected by a
    // removal that does nothing.
    const size_t position = position_of(key, nullptr);
    if (position == key_index::npos) return;
    note_change_after_decoding();
    lumo_object_t old = entries_[position].value;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    // Later entries moved up one place; removal is rare, so reindex whole.
    if (!index_.empty()) {
        // Going from 17 entries to 16 drops the index and returns to scanning; the next growth
        // past 16 rebuilds it.
        if (entries_.size() > linear_search_limit) {
            index_.rebuild(entries_.size(), &entries_, key_at);
        } else {
            index_.clear();
        }
    }
    // Released last, when entries and index agree again, as this may destroy the value.
    lumo_release(old);
}

void dictionary_object::describe(std::string& out, int indent) const {
    out += '<';
    out += type->name;
    out += ": ";
    append_count(out, entries_.size(), "entry", "entries");
    out += '>';
    // Empty dictionaries return before a scope is made, so they are never elided and do not count
    // as shown.
    if (entries_.empty()) {
        out += " {}";
        return;
    }
    // Must live until the end of the function: it keeps this dictionary marked as open while its
    // values are described, which is how a cycle is noticed.
    container_scope scope(this, indent, entries_.size());
    if (scope.view() != container_view::full) {
        scope.append_elided(out, '{', '}');
        return;
    }
    out += " {\n";
    for (size_t i = 0; i < entries_.size(); ++i) {
        append_indent(out, indent + 1);
        append_quoted(out, entries_[i].key.data(), entries_[i].key.size());
        out += ": ";
        describe_nested(out, entries_[i].value, indent + 1);
        out += i + 1 < entries_.size() ? ",\n" : "\n";
    }
    append_indent(out, indent);
    out += '}';
}

}  // namespace lumo::detail

using lumo::detail::as_dictionary;
using lumo::detail::dictionary_object;

namespace {

// Shared immortal objects (the well-known errors) are read by any thread
// and must never change.
dictionary_object* writable_dictionary(lumo_object_t object) {
    // Null also stands for an object that is not a dictionary, so the setters ignore both cases
    // alike.
    dictionary_object* dictionary = as_dictionary(object);
    return dictionary == nullptr || dictionary->immortal ? nullptr : dictionary;
}

// Stores a value the caller owns, dropping it when the call is ignored.
void store_owned(lumo_object_t dictionary, const char* key, lumo_object_t value) {
    dictionary_object* target = writable_dictionary(dictionary);
    // A null value leaves any existing entry alone; it does not remove it as in
    // lumo_dictionary_set_value.
    if (target == nullptr || key == nullptr || value == nullptr) {
        lumo_release(value);
        return;
    }
    target->set_adopting(key, value);
}

}  // namespace

// Pairs with a null key or value are skipped and a repeated key keeps its last value, so the
// result may hold fewer than `count` entries. The caller keeps its own references to the values.
lumo_object_t lumo_dictionary_create(const char* const* keys, const lumo_object_t* values, size_t count) {
    auto* dictionary = lumo::detail::make_object<dictionary_object>();
    if (keys == nullptr || values == nullptr) return dictionary;
    dictionary->reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (keys[i] != nullptr && values[i] != nullptr) dictionary->set_adopting(keys[i], lumo_retain(values[i]));
    }
    return dictionary;
}

size_t lumo_dictionary_get_count(lumo_object_t dictionary) {
    const dictionary_object* d = as_dictionary(dictionary);
    return d == nullptr ? 0 : d->count();
}

void lumo_dictionary_set_value(lumo_object_t dictionary, const char* key, lumo_object_t value) {
    dictionary_object* target = writable_dictionary(dictionary);
    if (target == nullptr || key == nullptr) return;
    if (value == nullptr) {
        target->remove(key);
    } else {
        target->set_adopting(key, lumo_retain(value));
    }
}

void lumo_dictionary_set_string(lumo_object_t dictionary, const char* key, const char* value) {
    // Tested ahead of store_owned so that no string is created just to be dropped; the number and
    // data setters do the same.
    if (writable_dictionary(dictionary) == nullptr || key == nullptr) return;
    // A null text removes the entry, like a null value.
    if (value == nullptr) return lumo_dictionary_set_value(dictionary, key, nullptr);
    store_owned(dictionary, key, lumo_string_create(value));
}

void lumo_dictionary_set_int64(lumo_object_t dictionary, const char* key, int64_t value) {
    if (writable_dictionary(dictionary) == nullptr || key == nullptr) return;
    store_owned(dictionary, key, lumo_int64_create(value));
}

void lumo_dictionary_set_uint64(lumo_object_t dictionary, const char* key, uint64_t value) {
    if (writable_dictionary(dictionary) == nullptr || key == nullptr) return;
    store_owned(dictionary, key, lumo_uint64_create(value));
}

void lumo_dictionary_set_bool(lumo_object_t dictionary, const char* key, bool value) {
    // No test comes first here: store_owned makes the same ones and releases the value if the call
    // is ignored.
    store_owned(dictionary, key, lumo_bool_create(value));
}

void lumo_dictionary_set_double(lumo_object_t dictionary, const char* key, double value) {
    if (writable_dictionary(dictionary) == nullptr || key == nullptr) return;
    store_owned(dictionary, key, lumo_double_create(value));
}

void lumo_dictionary_set_data(lumo_object_t dictionary, const char* key, const void* bytes, size_t length) {
    if (writable_dictionary(dictionary) == nullptr || key == nullptr) return;
    store_owned(dictionary, key, lumo_data_create(bytes, length));
}

// The value is borrowed from the dictionary; a caller that keeps it past the entry's replacement
// or removal must retain it.
lumo_object_t lumo_dictionary_get_value(lumo_object_t dictionary, const char* key) {
    const dictionary_object* d = as_dictionary(dictionary);
    return d == nullptr || key == nullptr ? nullptr : d->find(key);
}

const char* lumo_dictionary_get_string(lumo_object_t dictionary, const char* key) {
    // A missing key reaches the typed getter as null, so the getter decides what is returned; the
    // same holds for the getters below.
    return lumo_string_get_string_ptr(lumo_dictionary_get_value(dictionary, key));
}

int64_t lumo_dictionary_get_int64(lumo_object_t dictionary, const char* key) {
    return lumo_int64_get_value(lumo_dictionary_get_value(dictionary, key));
}

uint64_t lumo_dictionary_get_uint64(lumo_object_t dictionary, const char* key) {
    return lumo_uint64_get_value(lumo_dictionary_get_value(dictionary, key));
}

bool lumo_dictionary_get_bool(lumo_object_t dictionary, const char* key) {
    return lumo_bool_get_value(lumo_dictionary_get_value(dictionary, key));
}

double lumo_dictionary_get_double(lumo_object_t dictionary, const char* key) {
    return lumo_double_get_value(lumo_dictionary_get_value(dictionary, key));
}

// False means only that `visit` stopped the walk; having nothing to walk gives true. `visit` must
// not add or remove entries, which would invalidate the iteration.
bool lumo_dictionary_apply_f(lumo_object_t dictionary, void* context, lumo_dictionary_visit_f visit) {
    const dictionary_object* d = as_dictionary(dictionary);
    if (d == nullptr || visit == nullptr) return true;
    for (const dictionary_object::entry& e : d->entries()) {
        if (!visit(context, e.key.c_str(), e.value)) return false;
    }
    return true;
}

bool lumo_dictionary_apply(lumo_object_t dictionary,
                           const std::function<bool(const char* key, lumo_object_t value)>& visit) {
    using visitor = std::function<bool(const char*, lumo_object_t)>;
    // Calling an empty std::function would throw, so it is treated like a null `visit`.
    if (!visit) return true;
    // The walk is the C form's; the closure is reached through its context.
    return lumo_dictionary_apply_f(dictionary, const_cast<visitor*>(&visit),
                                   [](void* context, const char* key, lumo_object_t value) {
                                       // Cast back to const, so the const_cast that got the
                                       // closure through void* never leads to a change of it.
                                       return (*static_cast<const visitor*>(context))(key, value);
                                   });
}
