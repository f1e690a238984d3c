// SPDX-License-Identifier: Apache-2.0
// The base of every Lumo object, shared by the platform's areas.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "lumo/lumo.h"
#include "object/block_cache.h"

struct lumo_type_s {
    const char* name;
};

namespace lumo::detail {
class object_arena;
}

struct lumo_object {
    explicit lumo_object(lumo_type_t type) : type(type) {}
    virtual ~lumo_object() = default;
    lumo_object(const lumo_object&) = delete;
    lumo_object& operator=(const lumo_object&) = delete;

    // Destroys the object and gives back its memory: to its arena when it
    // was made in one (object_arena.h), else to the thread's block cache
    // (block_cache.h).
    static void operator delete(lumo_object* object, std::destroying_delete_t);

    // Appends a deterministic description of the object; `indent` is the
    // nesting level of the object within the one being described.
    virtual void describe(std::string& out, int indent) const = 0;

    const lumo_type_t type;
    std::atomic<int32_t> refs{1};
    // Immortal objects (well-known errors, shared constants) ignore
    // retain/release and are never freed.
    bool immortal = false;
    // The size make_object took for it from the block cache (0: in an
    // arena).
    uint16_t block_size = 0;
    // The arena the object was made in, or null when it has memory of its
    // own.
    lumo::detail::object_arena* arena = nullptr;
};

namespace lumo::detail {

// The one place objects are allocated: returns a new object with one
// reference, freed by lumo_release with its last. Its memory comes from the
// calling thread's block cache, so that making a message's objects one by
// one calls the heap only until the cache holds their sizes.
template <class T, class... A>
T* make_object(A&&... args) {
    static_assert(sizeof(T) <= block_cache::kLargestSmallClass, "an object's size must fit a small block class");
    constexpr size_t size = block_cache::rounded(sizeof(T));
    void* at = block_cache::take(size);
    T* object;
    try {
        object = ::new (at) T(std::forward<A>(args)...);
    } catch (...) {
        block_cache::give(at, size);
        throw;
    }
    object->block_size = static_cast<uint16_t>(size);
    return object;
}

// Takes a reference to `object` unless its count has already reached zero
// (its last release is under way on another thread): true when taken. For a
// holder that keeps a plain pointer the object clears before it is freed,
// and reads it under the same lock. Immortal objects are always taken.
bool try_retain(lumo_object* object);

// Where a received message came from, so that a reply can be made for it.
// The connection is retained by the message that carries it.
struct message_origin {
    lumo_connection_t connection = nullptr;
    uint64_t serial = 0;
    bool wants_reply = false;
};

// Marks a dictionary as received on `connection` (retained) under `serial`.
void dictionary_set_origin(lumo_object_t dictionary, lumo_connection_t connection, uint64_t serial,
                           bool wants_reply);
// For a dictionary made by lumo_dictionary_create_reply, or received: the
// origin; false when it has none.
bool dictionary_get_origin(lumo_object_t dictionary, message_origin* out);
// For a reply made by lumo_dictionary_create_reply: the request's connection
// and serial; false for any other dictionary.
bool dictionary_get_reply_target(lumo_object_t dictionary, message_origin* out);

}  // namespace lumo::detail
