// SPDX-License-Identifier: Apache-2.0
// Counting the heap calls of a program: a test program that links
// velk_heap_calls has operator new replaced by one that counts each call
// (the platform and the library take all their memory through it), so that
// a test can say how many calls some work made. Under the sanitizers, whose
// own operator new must stay, nothing is counted.
#pragma once

#include <cstddef>
#include <utility>

namespace velk::test {

using heap_call_count = size_t;

// Whether this build counts (false under AddressSanitizer and
// ThreadSanitizer): a test of counts skips itself when it does not.
bool heap_calls_counted();
// Whether the count moves with an allocation the compiler cannot drop: that
// the replaced operator new is the one the program calls. Asked by a test
// before it trusts a count of 0.
bool heap_count_is_live();
// Calls of operator new (every form) made by any thread since the program
// started.
heap_call_count heap_calls();

// The heap calls made while `work` runs.
template <class Work>
heap_call_count heap_calls_during(Work&& work) {
    const heap_call_count before = heap_calls();
    std::forward<Work>(work)();
    return heap_calls() - before;
}

}  // namespace velk::test
