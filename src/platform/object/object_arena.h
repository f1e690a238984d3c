// SPDX-License-Identifier: Apache-2.0
// One block of memory for the objects of one decoded message.
//
// Decoding a message makes a handful of objects at once, and they mostly go
// together when its handler is done: one block for all of them costs one
// allocation where one each cost a dozen. Each object still has its own
// reference count and may outlive the message (a handler may keep any part
// of it); the block is freed when its last object goes, so keeping a small
// part of a message keeps the whole block (bounded by the frame limit).
// The blocks come from, and go back to, the thread's block cache
// (block_cache.h), so that a steady stream of messages calls the heap not
// at all.
//
// Most messages go whole: their handler reads them, keeps nothing, and the
// last reference to the root goes. Then no part can still be reached (each
// is held only by its container) and no part holds memory outside the
// arena, so the root's last release gives the arena back at once, without
// destroying the objects one by one (goes_whole). Whatever could make a
// part outlive the root or own memory of its own marks the arena first
// (keep_parts): a reference taken to a part, a change to one of its
// containers after decoding, a large dictionary's index. Such a message
// goes object by object, as any other object does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "object/block_cache.h"
#include "object/object_internal.h"

namespace lumo::detail {

class object_arena {
public:
    // A new arena whose first chunk has room for about `expected_bytes` of
    // objects; it holds itself (see release_hold) until its maker is done.
    static object_arena* create(size_t expected_bytes);

    // Makes an object in the arena. Only the thread that made the arena,
    // and only before release_hold, may call this. Inline: a decoder makes
    // a dozen per message.
    template <class T, class... A>
    inline __attribute__((always_inline)) T* make(A&&... args) {
        T* object = construct<T>(std::forward<A>(args)...);
        // No other thread can reach the arena yet: no atomic increment is
        // needed, only the count to be right before the objects travel.
        live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return object;
    }
    // Raw bytes in the arena (aligned for any object), under the same rule
    // as make. Inline wherever it is used: a bump and a comparison, called
    // for every object and entry list a decoder makes.
    inline __attribute__((always_inline)) void* allocate(size_t size) {
        size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (static_cast<size_t>(end_ - next_) < size) add_chunk(size);
        void* at = next_;
        next_ += size;
        return at;
    }

    // Raw bytes for one large block (a message's copy of its body), under
    // the same rule: from the chunk being filled when they fit, else in a
    // chunk of their own, so that the room left in the chunk being filled
    // still serves the objects made after them.
    void* allocate_apart(size_t size);

    // Whether the maker is still making (containers of its objects may
    // still take memory from the arena).
    bool making() const { return making_; }
    // Whether `p` lies in one of the arena's chunks.
    bool owns(const void* p) const;

    // The maker is done making; the arena goes with its last object (at
    // once, when it has none).
    void release_hold() {
        making_ = false;
        drop(1);
    }
    // `count` of the arena's objects were destroyed.
    void objects_gone(int32_t count) { drop(count); }

    // The message's root, set by its maker before the message travels.
    void set_root(const lumo_object* root) { root_ = root; }
    const lumo_object* root() const { return root_; }
    // Some part may outlive the root or holds memory outside the arena:
    // the message must go object by object. Called by whoever holds a
    // reference to the message or borrows it, before that reference goes,
    // so the thread that drops the root's last reference sees it (through
    // the acquire on the root's count).
    void keep_parts() {
        if (!parts_kept_.load(std::memory_order_relaxed)) parts_kept_.store(true, std::memory_order_relaxed);
    }
    // Whether the last reference to `object`, held by the caller, takes the
    // whole arena with it.
    bool goes_whole(const lumo_object* object) const {
        return object == root_ && !making_ && !parts_kept_.load(std::memory_order_relaxed);
    }
    // Gives every chunk back, the arena with them, without destroying the
    // objects in it: only when goes_whole said so for the root's last
    // reference.
    void free_whole() { free_chunks(); }

    object_arena(const object_arena&) = delete;
    object_arena& operator=(const object_arena&) = delete;

private:
    template <class T, class... A>
    inline __attribute__((always_inline)) T* construct(A&&... args) {
        void* at = allocate(sizeof(T));
        T* object = ::new (at) T(std::forward<A>(args)...);
        object->arena = this;
        return object;
    }

    struct chunk {
        chunk* next;
        size_t size;  // usable bytes after the header
    };

    object_arena() = default;
    ~object_arena() = default;
    void drop(int32_t count);
    void add_chunk(size_t at_least);
    void free_chunks();

    std::atomic<int32_t> live_{1};  // objects, plus one for the maker
    std::atomic<bool> parts_kept_{false};
    bool making_ = true;
    const lumo_object* root_ = nullptr;
    char* first_end_ = nullptr;     // end of the first chunk (after the arena)
    size_t first_size_ = 0;         // the first chunk's block, the arena included
    chunk* chunks_ = nullptr;       // newest first
    char* next_ = nullptr;          // free space in the newest chunk
    char* end_ = nullptr;
    size_t next_chunk_size_ = 0;
};

// The allocator of a container inside an object made in an arena: memory
// from the arena while its maker is still making, from the block cache of
// the thread that grows the container later (and of any object made on its
// own). Memory from the arena is given back with the arena.
template <class T>
struct arena_allocator {
    using value_type = T;

    arena_allocator() = default;
    explicit arena_allocator(object_arena* arena) : arena(arena) {}
    template <class U>
    arena_allocator(const arena_allocator<U>& other) : arena(other.arena) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (arena != nullptr && arena->making()) return static_cast<T*>(arena->allocate(n * sizeof(T)));
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(block_cache::take(block_cache::rounded(n * sizeof(T))));
    }
    void deallocate(T* p, size_t n) {
        if (arena != nullptr && arena->owns(p)) return;
        block_cache::give(p, block_cache::rounded(n * sizeof(T)));
    }
    template <class U>
    bool operator==(const arena_allocator<U>& other) const {
        return arena == other.arena;
    }

    object_arena* arena = nullptr;
};

}  // namespace lumo::detail
