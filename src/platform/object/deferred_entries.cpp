// SPDX-License-Identifier: Apache-2.0
// The one-time build of a deferred map (dictionary_object::defer).
#include <mutex>
#include <type_traits>

#include "contract/assert.h"
#include "object/dictionary_object.h"
#include "object/object_arena.h"

namespace lumo::detail {

namespace {

// One lock for every build: a build takes memory from its message's arena,
// which one thread at a time may do, and two threads asking for the same
// map at once must find it built once. A build is a few hundred
// nanoseconds, and most messages need none.
std::mutex& build_lock() {
    static std::mutex lock;
    return lock;
}
// No destructor runs at exit, so a thread still reading a message then is
// not left with a destroyed lock.
static_assert(std::is_trivially_destructible_v<std::mutex>);

}  // namespace

void dictionary_object::build_deferred() const {
    std::lock_guard<std::mutex> lock(build_lock());
    const char* begin = deferred_.load(std::memory_order_acquire);
    if (begin == nullptr) return;  // built by another thread meanwhile
    LUMO_ASSERT_INVARIANT(arena != nullptr);
    auto* self = const_cast<dictionary_object*>(this);
    {
        object_arena::building_scope building(arena);
        build_deferred_entries(*self, begin, deferred_end_, deferred_count_);
    }
    // Whoever reads the pointer as null sees every entry made above.
    deferred_.store(nullptr, std::memory_order_release);
}

}  // namespace lumo::detail
