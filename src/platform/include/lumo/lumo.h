// SPDX-License-Identifier: Apache-2.0
// Lumo: reference-counted objects and the local message service.
//
// This is the C-shaped surface of the platform: opaque handles, free
// functions, copied closures. Nothing here throws; failures are reported by a
// null result, an error object or a return value.
//
// C and C++: the header is C11 as well as C++20, and every function that
// needs no C++ type has C linkage, so that C programs and foreign-function
// interfaces (Python's ctypes) call it by its plain name. A call that takes
// a closure has two forms: the C++ one takes a std::function (or a
// lumo_reply_callback, lumo/lumo_reply_callback.h), and its twin, named with
// an `_f` suffix, takes a context pointer and a plain function that receives
// it first. Both forms run the same code beneath; the twin's closure is the
// two pointers, which the platform keeps in place, so the C form costs no
// heap call of its own. The platform never owns a context: it only hands it
// back. Each twin says how long its context must stay valid.
//
// Ownership rules, used by every declaration below:
//   * "create"/"copy" functions return an object the caller owns (one
//     reference); drop it with lumo_release.
//   * "get" functions return borrowed objects or texts, valid while the object
//     they were read from is alive and unchanged.
//   * Functions that keep an object (setters, send) take their own reference;
//     functions that keep a closure take their own copy.
//
// Threads: reference counts are atomic, so retain/release work from any
// thread. A single object may be read from several threads at once, but a
// dictionary or array being changed must not be touched by another thread
// meanwhile. Connections may be used from any thread; their I/O runs on the
// event loop, which is the main queue (lumo_main_queue.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
#include <functional>
#else
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A Lumo object: reference-counted (lumo_retain, lumo_release), of one of
// the types below; borrowed or owned as each call says.
typedef struct lumo_object* lumo_object_t;
// A connection to a named service (an object of type LUMO_TYPE_CONNECTION).
typedef struct lumo_object* lumo_connection_t;
// A type identity, compared as a pointer (LUMO_TYPE_DICTIONARY, ...).
typedef const struct lumo_type_s* lumo_type_t;
// A queue: an event loop that runs closures one at a time on its thread.
typedef struct lumo_queue* lumo_queue_t;

// The C forms of the closures below: each receives the context pointer that
// was handed over with it, first.
// A reply handler: the reply, or an error in its place, borrowed for the call.
typedef void (*lumo_handler_f)(void* context, lumo_object_t object);
// A connection event with no arguments (a disconnect notice), or work posted
// to a queue.
typedef void (*lumo_event_handler_f)(void* context);
// One dictionary entry: the key and the value, borrowed for the call; false
// stops the walk.
typedef bool (*lumo_dictionary_visit_f)(void* context, const char* key, lumo_object_t value);

#ifdef __cplusplus
}  // extern "C"

// A reply handler: receives the reply (a dictionary) or an error in its
// place. The object is borrowed for the duration of the call; retain it to
// keep it longer.
using lumo_handler_t = std::function<void(lumo_object_t)>;
// A connection event handler with no arguments (disconnect notices).
using lumo_event_handler_t = std::function<void()>;

extern "C" {
#endif

// ---------------------------------------------------------------------------
// Reference counting
// ---------------------------------------------------------------------------

// Takes one more reference; returns its argument (null stays null).
lumo_object_t lumo_retain(lumo_object_t object);
// Drops one reference; the object is destroyed with the last one. Always
// returns null, so `x = lumo_release(x);` clears the handle. Null is ignored.
lumo_object_t lumo_release(lumo_object_t object);

// ---------------------------------------------------------------------------
// Types. Identities are compared as pointers, never by content.
// ---------------------------------------------------------------------------

// A dictionary: entries under NUL-terminated UTF-8 keys, in insertion order.
extern const lumo_type_t LUMO_TYPE_DICTIONARY;
// An error, delivered in place of a reply (lumo_error_get_code; its
// description under LUMO_ERROR_KEY_DESCRIPTION).
extern const lumo_type_t LUMO_TYPE_ERROR;
// A UTF-8 text.
extern const lumo_type_t LUMO_TYPE_STRING;
// A signed 64-bit integer.
extern const lumo_type_t LUMO_TYPE_INT64;
// An unsigned 64-bit integer (one above 2^63-1 arrives as this kind).
extern const lumo_type_t LUMO_TYPE_UINT64;
// A boolean.
extern const lumo_type_t LUMO_TYPE_BOOL;
// A double-precision number.
extern const lumo_type_t LUMO_TYPE_DOUBLE;
// A run of bytes.
extern const lumo_type_t LUMO_TYPE_DATA;
// An array of objects.
extern const lumo_type_t LUMO_TYPE_ARRAY;
// The null value (lumo_null_create), as opposed to no object at all.
extern const lumo_type_t LUMO_TYPE_NULL;
// A connection (lumo_connection_t).
extern const lumo_type_t LUMO_TYPE_CONNECTION;

// The type identity of an object; null for a null object.
lumo_type_t lumo_get_type(lumo_object_t object);
// A short, static name of a type ("dictionary", "error", ...).
const char* lumo_type_get_name(lumo_type_t type);

// A newly allocated, NUL-terminated, deterministic text describing the object
// and everything nested in it. The caller frees it with free(). A null object
// is described as "(null)". Returns null only when memory runs out.
char* lumo_copy_description(lumo_object_t object);

// ---------------------------------------------------------------------------
// Scalars. Each create function returns a new object owned by the caller.
// ---------------------------------------------------------------------------

// Null text gives null. The text is copied; it must be valid UTF-8 without
// an embedded NUL (the length is taken with strlen).
lumo_object_t lumo_string_create(const char* text);
// Borrowed text of a string object; null for any other kind.
const char* lumo_string_get_string_ptr(lumo_object_t string);
// The length in bytes of a string object's text; 0 for any other kind.
size_t lumo_string_get_length(lumo_object_t string);

// A new signed 64-bit integer object, owned by the caller.
lumo_object_t lumo_int64_create(int64_t value);
int64_t lumo_int64_get_value(lumo_object_t object);  // 0 for other kinds
// A new unsigned 64-bit integer object, owned by the caller.
lumo_object_t lumo_uint64_create(uint64_t value);
uint64_t lumo_uint64_get_value(lumo_object_t object);  // 0 for other kinds
// A new boolean object, owned by the caller.
lumo_object_t lumo_bool_create(bool value);
bool lumo_bool_get_value(lumo_object_t object);  // false for other kinds
// A new double object, owned by the caller.
lumo_object_t lumo_double_create(double value);
double lumo_double_get_value(lumo_object_t object);  // 0.0 for other kinds
// Copies `length` bytes (bytes may be null when length is 0).
lumo_object_t lumo_data_create(const void* bytes, size_t length);
const void* lumo_data_get_bytes_ptr(lumo_object_t data);  // null for other kinds
// The number of bytes of a data object; 0 for any other kind.
size_t lumo_data_get_length(lumo_object_t data);
// A new null value (LUMO_TYPE_NULL), owned by the caller.
lumo_object_t lumo_null_create(void);

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// `values` holds `count` objects (each retained; a null entry becomes a Lumo
// null); both may be zero.
lumo_object_t lumo_array_create(const lumo_object_t* values, size_t count);
size_t lumo_array_get_count(lumo_object_t array);  // 0 for other kinds
// Borrowed element, or null when out of range or not an array.
lumo_object_t lumo_array_get_value(lumo_object_t array, size_t index);
// Appends (retaining) the value; a null value becomes a Lumo null.
void lumo_array_append_value(lumo_object_t array, lumo_object_t value);

// ---------------------------------------------------------------------------
// Dictionaries: entries keep their insertion order; setting a key again
// replaces its value in place. Keys are NUL-terminated UTF-8, copied.
// ---------------------------------------------------------------------------

// `keys` and `values` hold `count` entries each; all three may be zero for an
// empty dictionary. Values are retained; a null value leaves its key out.
lumo_object_t lumo_dictionary_create(const char* const* keys, const lumo_object_t* values, size_t count);
size_t lumo_dictionary_get_count(lumo_object_t dictionary);  // 0 for other kinds

// Sets (retaining) or, with a null value, removes an entry. Ignored when the
// object is not a dictionary or the key is null.
void lumo_dictionary_set_value(lumo_object_t dictionary, const char* key, lumo_object_t value);
// Sets a string entry (the text copied; a null text removes the entry).
void lumo_dictionary_set_string(lumo_object_t dictionary, const char* key, const char* value);
// Sets a signed 64-bit integer entry.
void lumo_dictionary_set_int64(lumo_object_t dictionary, const char* key, int64_t value);
// Sets an unsigned 64-bit integer entry.
void lumo_dictionary_set_uint64(lumo_object_t dictionary, const char* key, uint64_t value);
// Sets a boolean entry.
void lumo_dictionary_set_bool(lumo_object_t dictionary, const char* key, bool value);
// Sets a double entry.
void lumo_dictionary_set_double(lumo_object_t dictionary, const char* key, double value);
// Sets a data entry, copying `length` bytes.
void lumo_dictionary_set_data(lumo_object_t dictionary, const char* key, const void* bytes, size_t length);

// Borrowed value under the key, or null when it is missing or the object is
// neither a dictionary nor an error.
lumo_object_t lumo_dictionary_get_value(lumo_object_t dictionary, const char* key);
// Borrowed text under the key; null when missing, of another kind, or when the
// object is neither a dictionary nor an error. Never fails.
const char* lumo_dictionary_get_string(lumo_object_t dictionary, const char* key);
int64_t lumo_dictionary_get_int64(lumo_object_t dictionary, const char* key);    // 0 if absent/other kind
uint64_t lumo_dictionary_get_uint64(lumo_object_t dictionary, const char* key);  // 0 if absent/other kind
bool lumo_dictionary_get_bool(lumo_object_t dictionary, const char* key);        // false if absent/other kind
double lumo_dictionary_get_double(lumo_object_t dictionary, const char* key);    // 0.0 if absent/other kind

// Calls `visit` for each entry in order with the key and the borrowed value,
// on the calling thread, before returning; stops early and returns false
// when `visit` returns false. The dictionary must not be changed from inside
// `visit`. `context` is handed to `visit` and is needed only during the call.
bool lumo_dictionary_apply_f(lumo_object_t dictionary, void* context, lumo_dictionary_visit_f visit);
#ifdef __cplusplus
// The C++ form of lumo_dictionary_apply_f: `visit` as a closure, under the
// same rules.
extern "C++" bool lumo_dictionary_apply(lumo_object_t dictionary,
                                        const std::function<bool(const char* key, lumo_object_t value)>& visit);
#endif

// ---------------------------------------------------------------------------
// Errors: dictionaries of the error type with a text under
// LUMO_ERROR_KEY_DESCRIPTION. The well-known errors are immortal objects:
// retain and release are harmless on them, and they are never freed.
// ---------------------------------------------------------------------------

extern const char* const LUMO_ERROR_KEY_DESCRIPTION;

// The peer went away (or a frame from it could not be trusted: a bad
// header, a length past the limit) before the reply came. A reply whose
// body cannot be read ends only its own request, with an error of code
// LUMO_ERROR_CODE_MALFORMED.
lumo_object_t lumo_error_connection_interrupted(void);
// The connection was cancelled, never usable, or the message could not be sent.
lumo_object_t lumo_error_connection_invalid(void);
// The reply did not come within the configured reply timeout.
lumo_object_t lumo_error_timed_out(void);
// A new error with the given description, owned by the caller.
lumo_object_t lumo_error_create(const char* description);

// An error may also carry a code under LUMO_ERROR_KEY_CODE: a short text
// that says what kind of failure it is, so that a caller can tell failures
// apart without parsing descriptions. The well-known errors above carry
// none: they are told apart by identity.
extern const char* const LUMO_ERROR_KEY_CODE;
// The peer refused the connection (for example: too many clients).
extern const char* const LUMO_ERROR_CODE_REFUSED;
// A message body that a decoder refused: this side's, or the peer's for a
// message of ours.
extern const char* const LUMO_ERROR_CODE_MALFORMED;
// The platform would not send the message (not encodable, too large, too
// deep); nothing left this process.
extern const char* const LUMO_ERROR_CODE_NOT_SENT;
// A new error with `code` (null for none) and `description`, owned by the
// caller.
lumo_object_t lumo_error_create_with_code(const char* code, const char* description);
// The code of `error`, borrowed from it; null when it has none or when
// `error` is not an error. Never fails.
const char* lumo_error_get_code(lumo_object_t error);

// ---------------------------------------------------------------------------
// Connections (the client side is opened with
// OrvLumoCreateConnectionForServiceWithQueue, orv/OrvFoundation.h; the
// serving side in lumo/lumo_listener.h).
// ---------------------------------------------------------------------------

// Sends a dictionary and later runs `handler` exactly once, on `queue`, with
// the peer's reply, or with lumo_error_connection_interrupted() when the
// connection is lost first (a peer that lets more unsent data pile up than
// LUMO_MAX_QUEUED_BYTES loses its connection), lumo_error_connection_invalid()
// when it is cancelled first, the message is not a dictionary or too much
// data is staged while the connection's queue is busy, a new error with code
// LUMO_ERROR_CODE_NOT_SENT and a description saying why ("not sent: ...")
// when the message cannot be encoded (a text that is not UTF-8, nesting
// deeper than LUMO_MAX_DEPTH) or is larger than LUMO_MAX_FRAME_BYTES, or
// lumo_error_timed_out() when a reply timeout is set and passes. A reply that
// this side cannot read, or a peer that could not read the request, gives an
// error of code LUMO_ERROR_CODE_MALFORMED saying what was refused and where;
// the connection stays. A peer that ends the connection with a reason gives
// an error carrying it (code LUMO_ERROR_CODE_REFUSED when it refused the
// connection at admission) to every pending handler, before the disconnect
// notice. A message sent after the loss hears what ended the connection, as
// those pending did (lumo_error_connection_interrupted() or the peer's
// error), even once the connection has been cancelled since. Returns at once and may be called from any thread. It takes its own
// reference to `message` and its own copy of `handler`; the handler never runs
// before this call returns. An empty handler is allowed: the reply is dropped.
//
// The C form: `handler(context, reply)` runs exactly once under the same
// rules; a null `handler` drops the reply. `context` must stay valid until
// then. No heap call beyond the C++ form's.
void lumo_connection_send_message_with_reply_f(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                               void* context, lumo_handler_f handler);
#ifdef __cplusplus
extern "C++" {
// The C++ form: `handler` is copied, and runs exactly once under the rules
// above.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             const lumo_handler_t& handler);
// The same, taking the handler over instead of copying it (a temporary or a
// std::move'd handler picks this one); `handler` is left empty.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_handler_t&& handler);
}
#endif

// Sends a dictionary that expects no reply, or a reply made with
// lumo_dictionary_create_reply (which goes back as the answer to its request).
// Fire and forget: a message that cannot be sent is dropped with a log line.
void lumo_connection_send_message(lumo_connection_t connection, lumo_object_t message);

// Handler for a lost connection: runs once, on the connection's queue, after
// every pending reply handler has received its error. It is never called
// after lumo_connection_cancel. The connection keeps a copy of the handler
// until it is lost or cancelled. Setting it again replaces it.
//
// The C forms of this handler and the message handler below: `handler` runs
// with `context` first, under the same rules; a null `handler` clears it.
// The platform does not own `context`: keep it valid until the connection is
// lost (its disconnect handler has run) or lumo_connection_cancel has
// returned on the connection's queue, whichever comes first.
void lumo_connection_set_disconnect_handler_f(lumo_connection_t connection, void* context,
                                              lumo_event_handler_f handler);
#ifdef __cplusplus
// The C++ form: `handler` is copied, under the rules above.
extern "C++" void lumo_connection_set_disconnect_handler(lumo_connection_t connection,
                                                         const lumo_event_handler_t& handler);
#endif

// Handler for messages that the peer sends (requests, on the serving side).
// Runs on the connection's queue with the message borrowed for the call.
// Without one, incoming requests are answered with nothing and dropped.
// A message whose body cannot be read never reaches it: a request is
// answered with an error saying what was refused (the peer's handler gets
// it, code LUMO_ERROR_CODE_MALFORMED), any other message is dropped; either
// way with a rate-limited log line, and the connection stays. (The C form
// and its context: as the disconnect handler's above.)
void lumo_connection_set_message_handler_f(lumo_connection_t connection, void* context, lumo_handler_f handler);
#ifdef __cplusplus
// The C++ form: `handler` is copied, under the rules above.
extern "C++" void lumo_connection_set_message_handler(lumo_connection_t connection, const lumo_handler_t& handler);
#endif

// Ends the connection: pending reply handlers receive
// lumo_error_connection_invalid() on their queues, the disconnect handler is
// dropped without being called, and later sends fail the same way (those on
// a connection lost before the cancel hear what ended it instead). The
// handle stays valid until released. Idempotent; any thread.
void lumo_connection_cancel(lumo_connection_t connection);

// The user id of the peer process, checked when the connection was made;
// UINT32_MAX for anything that is not a connection.
uint32_t lumo_connection_get_peer_uid(lumo_connection_t connection);
// The process id of the peer as the kernel reported it (0 if unknown).
int32_t lumo_connection_get_peer_pid(lumo_connection_t connection);

// A new reply dictionary for `request`, a message received with a handler set
// by lumo_connection_set_message_handler. Sending it with
// lumo_connection_send_message answers that request. Null when `request` did
// not come from a peer or expects no reply.
lumo_object_t lumo_dictionary_create_reply(lumo_object_t request);
// The connection a received message came in on (borrowed), or null.
lumo_connection_t lumo_dictionary_get_remote_connection(lumo_object_t message);

// ---------------------------------------------------------------------------
// The main queue (see lumo/lumo_main_queue.h for running it).
// ---------------------------------------------------------------------------

// The process's main queue; never null, never freed.
lumo_queue_t lumo_get_main_queue(void);
// Runs `work` later on `queue`, one closure at a time, in the order posted.
// Any thread; never runs `work` before returning. The C form runs
// `work(context)` exactly once, with the same rules and no heap call of its
// own; `context` must stay valid until then. A null queue or work is ignored.
void lumo_queue_async_f(lumo_queue_t queue, void* context, lumo_event_handler_f work);
#ifdef __cplusplus
// The C++ form: `work` is copied, and runs once under the rules above.
extern "C++" void lumo_queue_async(lumo_queue_t queue, const std::function<void()>& work);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

