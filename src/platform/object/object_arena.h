// SPDX-License-Identifier: Apache-2.0
// One block of memory for the objects of one decoded message.
//
// Decoding a message makes a handful of objects at once, and they mostly go
// together when its handler is done: one block for all of them costs one
// allocation where one each cost a dozen. Each object still has its own
// reference count and may outlive the message (a handler may keep any part
// of it); the block is freed when its last object goes, so keeping a small
// part of a message keeps the whole block (bounded by the frame limit).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "object/object_internal.h"

namespace lumo::detail {

class object_arena {
public:
    // A new arena whose first chunk has room for about `expected_bytes` of
    // objects; it holds itself (see release_hold) until its maker is done.
    static object_arena* create(size_t expected_bytes);

    // Makes an object in the arena. Only the thread that made the arena,
    // and only before release_hold, may call this.
    template <class T, class... A>
    T* make(A&&... args) {
        void* at = allocate(sizeof(T));
        T* object = ::new (at) T(std::forward<A>(args)...);
        object->arena = this;
        // No other thread can reach the arena yet: no atomic increment is
        // needed, only the count to be right before the objects travel.
        live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return object;
    }

    // Raw bytes in the arena (aligned for any object), under the same rule
    // as make.
    void* allocate(size_t size);

    // The maker is done making; the arena goes with its last object (at
    // once, when it has none).
    void release_hold() { drop_one(); }
    // One of the arena's objects was destroyed.
    void object_gone() { drop_one(); }

    object_arena(const object_arena&) = delete;
    object_arena& operator=(const object_arena&) = delete;

private:
    struct chunk {
        chunk* next;
        size_t size;  // usable bytes after the header
    };

    object_arena() = default;
    ~object_arena() = default;
    void drop_one();
    void add_chunk(size_t at_least);

    std::atomic<int32_t> live_{1};  // objects, plus one for the maker
    chunk* chunks_ = nullptr;       // newest first
    char* next_ = nullptr;          // free space in the newest chunk
    char* end_ = nullptr;
    size_t next_chunk_size_ = 0;
};

}  // namespace lumo::detail
