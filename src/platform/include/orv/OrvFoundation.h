// SPDX-License-Identifier: Apache-2.0
// OrvFoundation: helper operations over the Lumo message service. Configuring
// a connection and the variadic insert forms are C++; the rest is C as well
// (a C caller sets the disconnect handler with
// lumo_connection_set_disconnect_handler_f).
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
#include <tuple>
#include <type_traits>
#endif

#include "lumo/lumo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connects at once to the service `service_name` (a plain dotted name of
// letters, digits, '.', '_' and '-'). Returns a new connection owned by the
// caller, whose replies and events are delivered on `queue`; null when the
// name is refused, nobody listens under it, or the peer is neither this user
// nor root (lumo_connect_get_last_failure, lumo/lumo_connect_failure.h, then
// says which). The four numeric arguments are reserved and passed as 0.
// Any thread. The connection carries messages at once (it is reading from
// the moment it is made); configuring it only says who hears of its loss.
lumo_connection_t OrvLumoCreateConnectionForServiceWithQueue(uint64_t flags, uint64_t options,
                                                             const char* service_name, lumo_queue_t queue,
                                                             uint64_t reserved1, uint64_t reserved2);

// Sets the handler run once, with no arguments and on the connection's queue,
// when the connection is lost (after every pending reply handler has had its
// error). The connection keeps a copy of the handler until then, or until it
// is cancelled, after which the handler is never called. With a null
// connection nothing happens and no copy is kept. `reserved` is passed null.
#ifdef __cplusplus
extern "C++" void OrvLumoConfigureConnection(lumo_connection_t connection, const lumo_event_handler_t& on_disconnect,
                                             void* reserved);
#endif

// Reads the dictionary under `key`: borrowed, valid while `dictionary` is
// alive. Null when the entry is missing or of another kind.
lumo_object_t OrvGetLumoDictionaryFromDictionary(lumo_object_t dictionary, const char* key);
// Reads the signed 64-bit integer under `key`; 0 when missing or of another
// kind.
int64_t OrvGetLumoIntFromDictionary(lumo_object_t dictionary, const char* key);

// One key/value pair for the insert operations below.
typedef struct orv_string_pair {
    const char* key;    // the entry's key; a null key ends the list
    const char* value;  // the text stored under it (copied); null is skipped
} orv_string_pair;
// One key and signed 64-bit value pair for OrvInsertIntPairsToLumoDictionary.
typedef struct orv_int_pair {
    const char* key;  // the entry's key; a null key ends the list
    int64_t value;    // stored as a Lumo signed 64-bit integer
} orv_int_pair;
// Stores up to `count` pairs, stopping at the first null key; a null value
// removes nothing and is skipped.
void OrvInsertStringPairsToLumoDictionary(lumo_object_t dictionary, const orv_string_pair* pairs, size_t count);
// Stores each value as a Lumo signed 64-bit integer holding the value as
// given (an unsigned 32-bit 0xFFFFFFFF is stored as 4294967295).
void OrvInsertIntPairsToLumoDictionary(lumo_object_t dictionary, const orv_int_pair* pairs, size_t count);

#ifdef __cplusplus
}  // extern "C"

namespace orv_detail {
template <class... A>
constexpr bool ends_with_null_key() {
    if constexpr (sizeof...(A) == 0) {
        return false;
    } else {
        using last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
        return std::is_same_v<std::decay_t<last>, std::nullptr_t> || std::is_convertible_v<last, const char*>;
    }
}
template <class T>
constexpr bool is_text = std::is_same_v<std::decay_t<T>, std::nullptr_t> || std::is_convertible_v<T, const char*>;
template <class T>
constexpr bool is_int32 = std::is_integral_v<std::decay_t<T>> && !std::is_same_v<std::decay_t<T>, bool> &&
                          sizeof(std::decay_t<T>) == 4;

inline const char* as_text(const char* text) { return text; }
inline const char* as_text(std::nullptr_t) { return nullptr; }

template <class Pair, class Key, class Value, class... Rest>
inline size_t collect(Pair* out, size_t n, Key key, Value value, Rest... rest) {
    const char* k = as_text(key);
    if (k == nullptr) return n;
    if constexpr (std::is_same_v<Pair, orv_string_pair>) {
        out[n] = Pair{k, as_text(value)};
    } else {
        out[n] = Pair{k, static_cast<int64_t>(value)};
    }
    if constexpr (sizeof...(Rest) >= 2) {
        return collect(out, n + 1, rest...);
    } else {
        return n + 1;
    }
}
}  // namespace orv_detail

// OrvInsertStringsToLumoDictionary(dictionary, key, value, ..., nullptr):
// key/value text pairs ended by a null key, checked by the compiler. Pairs
// after the first null key are ignored. Each text is copied.
template <class... A>
inline void OrvInsertStringsToLumoDictionary(lumo_object_t dictionary, A... args) {
    static_assert(sizeof...(A) % 2 == 1, "key/value pairs ended by a null key");
    static_assert(orv_detail::ends_with_null_key<A...>(), "the list must end with a null key");
    static_assert((orv_detail::is_text<A> && ...), "keys and values are texts");
    constexpr size_t pairs = sizeof...(A) / 2;
    if constexpr (pairs > 0) {
        orv_string_pair packed[pairs];
        size_t n = orv_detail::collect(packed, 0, args...);
        OrvInsertStringPairsToLumoDictionary(dictionary, packed, n);
    }
}

namespace orv_detail {
template <class A, class B, class... Rest>
constexpr bool int_pairs_ok() {
    constexpr bool here = is_text<A> && is_int32<B>;
    if constexpr (sizeof...(Rest) >= 2) {
        return here && int_pairs_ok<Rest...>();
    } else {
        return here;
    }
}
}  // namespace orv_detail

// OrvInsertIntsToLumoDictionary(dictionary, key, value, ..., nullptr):
// pairs of key text and 32-bit integer, ended by a null key. Wider integers
// are refused at compile time, so no value is widened by the caller.
template <class... A>
inline void OrvInsertIntsToLumoDictionary(lumo_object_t dictionary, A... args) {
    static_assert(sizeof...(A) % 2 == 1, "key/value pairs ended by a null key");
    static_assert(orv_detail::ends_with_null_key<A...>(), "the list must end with a null key");
    constexpr size_t pairs = sizeof...(A) / 2;
    if constexpr (pairs > 0) {
        static_assert(orv_detail::int_pairs_ok<A...>(), "pairs of key text and 32-bit integer");
        orv_int_pair packed[pairs];
        size_t n = orv_detail::collect(packed, 0, args...);
        OrvInsertIntPairsToLumoDictionary(dictionary, packed, n);
    }
}

#endif  // __cplusplus
