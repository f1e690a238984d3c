// SPDX-License-Identifier: Apache-2.0
// Type identities and the reference count.
#include <cstdint>
#include <vector>

#include "object/dictionary_object.h"
#include "object/object_arena.h"
#include "object/object_internal.h"
#include "object/type_identities.h"

namespace lumo::detail {

const lumo_type_s dictionary_type{"dictionary"};
const lumo_type_s error_type{"error"};
const lumo_type_s string_type{"string"};
const lumo_type_s int64_type{"int64"};
const lumo_type_s uint64_type{"uint64"};
const lumo_type_s bool_type{"bool"};
const lumo_type_s double_type{"double"};
const lumo_type_s data_type{"data"};
const lumo_type_s array_type{"array"};
const lumo_type_s null_type{"null"};
const lumo_type_s connection_type{"connection"};

}  // namespace lumo::detail

const lumo_type_t LUMO_TYPE_DICTIONARY = &lumo::detail::dictionary_type;
const lumo_type_t LUMO_TYPE_ERROR = &lumo::detail::error_type;
const lumo_type_t LUMO_TYPE_STRING = &lumo::detail::string_type;
const lumo_type_t LUMO_TYPE_INT64 = &lumo::detail::int64_type;
const lumo_type_t LUMO_TYPE_UINT64 = &lumo::detail::uint64_type;
const lumo_type_t LUMO_TYPE_BOOL = &lumo::detail::bool_type;
const lumo_type_t LUMO_TYPE_DOUBLE = &lumo::detail::double_type;
const lumo_type_t LUMO_TYPE_DATA = &lumo::detail::data_type;
const lumo_type_t LUMO_TYPE_ARRAY = &lumo::detail::array_type;
const lumo_type_t LUMO_TYPE_NULL = &lumo::detail::null_type;
const lumo_type_t LUMO_TYPE_CONNECTION = &lumo::detail::connection_type;

lumo_type_t lumo_get_type(lumo_object_t object) { return object == nullptr ? nullptr : object->type; }

const char* lumo_type_get_name(lumo_type_t type) { return type == nullptr ? "(null)" : type->name; }

lumo_object_t lumo_retain(lumo_object_t object) {
    if (object != nullptr && !object->immortal) {
        // Taking a reference needs no ordering: the caller already holds one.
        object->refs.fetch_add(1, std::memory_order_relaxed);
        // A part of a message kept apart may outlive its root: the message
        // can no longer go whole (object_arena.h).
        lumo::detail::object_arena* arena = object->arena;
        if (arena != nullptr && arena->root() != object) arena->keep_parts();
    }
    return object;
}

bool lumo::detail::try_retain(lumo_object* object) {
    if (object->immortal) return true;
    int32_t refs = object->refs.load(std::memory_order_relaxed);
    // A count at zero never rises again: lumo_release has begun destroying.
    while (refs > 0 && !object->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel)) {
    }
    if (refs > 0 && object->arena != nullptr && object->arena->root() != object) object->arena->keep_parts();
    return refs > 0;
}

namespace {

// Destroying a container releases its children from inside its destructor.
// Past this many nested destructions the rest are queued and destroyed by the
// outermost release, so that a deeply nested object built by local code
// cannot exhaust the stack when it goes.
constexpr int max_nested_destructions = 256;

// What the destructions under way on this thread share. One variable, so
// that a destruction looks it up once; initial-exec, so that the shared
// library reaches it without a call.
struct destruction_state {
    int nested = 0;
    std::vector<lumo_object*>* deferred = nullptr;
    // Objects of one arena destroyed by the destruction under way, not yet
    // counted out of it: a message goes with one decrement of its arena's
    // count rather than one per object. The arena cannot go before, since
    // they still count in it.
    lumo::detail::object_arena* arena = nullptr;
    int32_t arena_gone = 0;
};

thread_local destruction_state state __attribute__((tls_model("initial-exec")));

void count_out_of_arena(destruction_state& s) {
    if (s.arena == nullptr) return;
    lumo::detail::object_arena* arena = s.arena;
    const int32_t gone = s.arena_gone;
    s.arena = nullptr;
    s.arena_gone = 0;
    arena->objects_gone(gone);
}

void destroy(lumo_object* object) {
    destruction_state& s = state;
    if (s.nested >= max_nested_destructions && s.deferred != nullptr) {
        s.deferred->push_back(object);
        return;
    }
    const bool outermost = s.nested == 0;
    std::vector<lumo_object*> deferred;
    if (outermost) s.deferred = &deferred;
    ++s.nested;
    delete object;
    if (outermost) {
        while (!deferred.empty()) {
            lumo_object* next = deferred.back();
            deferred.pop_back();
            delete next;
        }
        s.deferred = nullptr;
        count_out_of_arena(s);
    }
    --s.nested;
}

// The root's last reference of a message that goes whole. The objects in
// its arena hold nothing outside it but the shared constants (immortal)
// and the root's origin, the one reference to give back.
void release_whole_message(lumo_object* root) {
    lumo_connection_t connection = nullptr;
    if (const lumo::detail::dictionary_object* d = lumo::detail::as_dictionary(root); d != nullptr && d->has_origin) {
        connection = d->origin.connection;
    }
    root->arena->free_whole();
    lumo_release(connection);
}

}  // namespace

void lumo_object::operator delete(lumo_object* object, std::destroying_delete_t) {
    lumo::detail::object_arena* arena = object->arena;
    const size_t block_size = object->block_size;
    object->~lumo_object();
    if (arena == nullptr) {
        lumo::detail::block_cache::give(object, block_size);
        return;
    }
    destruction_state& s = state;
    if (s.arena != arena) {
        count_out_of_arena(s);
        s.arena = arena;
    }
    ++s.arena_gone;
    // Outside a destruction (none calls delete elsewhere, but to be sure)
    // the count goes at once.
    if (s.nested == 0) count_out_of_arena(s);
}

lumo_object_t lumo_release(lumo_object_t object) {
    if (object == nullptr || object->immortal) return nullptr;
    // A part of a decoded message held only by its container (the common
    // case as a message goes) needs no atomic decrement: with one
    // reference, held by the caller, nobody else can touch the count. Only
    // arena objects: a connection's count is also read by try_retain.
    if (object->arena != nullptr && object->refs.load(std::memory_order_acquire) == 1) {
        // The root of a message nothing else was kept of: the whole arena
        // goes at once, with no object destroyed one by one. Not while a
        // destruction on this thread still has objects of this arena to
        // count out (it has destroyed parts of it: it is not going whole).
        lumo::detail::object_arena* arena = object->arena;
        if (arena->goes_whole(object) && state.arena != arena) {
            release_whole_message(object);
            return nullptr;
        }
        destroy(object);
        return nullptr;
    }
    // The last release must see every write made through other references.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(object);
    return nullptr;
}
