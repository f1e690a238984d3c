// SPDX-License-Identifier: Apache-2.0
// A recording double of the platform, for the center's unit tests.
//
// It implements the platform functions that the center calls and nothing
// else. Every call is recorded in order with its arguments (texts copied,
// integers by value, objects and queues as handles), and answers come from
// what the test case chose. Fake objects live until reset(), so handles stay
// comparable after their last release; the double counts their references and
// notes every misuse (a release past zero, a send on a cancelled or null
// connection, a use of a freed object).
//
// Closures that the platform would run on the main queue (reply handlers,
// disconnect notices) are queued and run only by run_main_queue(), on the
// test's thread: never before the call that handed them over returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_connect_failure.h"

namespace platform_double {

// An object, connection or queue as an argument.
struct handle {
    const void* pointer;
    bool operator==(const handle&) const = default;
};
inline handle h(const void* pointer) { return handle{pointer}; }

// One recorded argument: a null text, a text, a 32-bit integer, a 64-bit
// integer, or a handle. (A plain struct rather than a variant: g++ 12 warns
// falsely about variants of strings.)
struct value {
    enum class kind { null_text, text, int32, int64, handle };
    kind type = kind::null_text;
    std::string text;
    int64_t number = 0;
    const void* pointer = nullptr;

    value() = default;
    value(std::string t) : type(kind::text), text(std::move(t)) {}
    value(const char* t) : type(t == nullptr ? kind::null_text : kind::text), text(t == nullptr ? "" : t) {}
    value(int32_t n) : type(kind::int32), number(n) {}
    value(int64_t n) : type(kind::int64), number(n) {}
    value(handle hd) : type(kind::handle), pointer(hd.pointer) {}
    bool operator==(const value&) const = default;
};

struct call {
    std::string name;
    std::vector<value> args;
    bool operator==(const call&) const = default;
};
void PrintTo(const call& c, std::ostream* out);
void PrintTo(const value& v, std::ostream* out);

// Back to the defaults: no calls, no objects, an empty main queue, creation
// succeeds, both gates open. Drops every closure the double still holds.
void reset();

// --- What was called ------------------------------------------------------
std::vector<call> calls();
// The calls whose name is one of `names`, in order.
std::vector<call> calls_named(const std::vector<std::string>& names);
std::vector<std::string> call_names();
void clear_calls();
// Misuses noticed so far (empty when the center behaved).
std::vector<std::string> misuses();

// --- Answers --------------------------------------------------------------
void set_connection_creation(bool succeeds);
// Creation fails (unless `cause` is none) and lumo_connect_get_last_failure
// then tells `cause` and `description`. That query is not recorded: it
// reads the platform's note of the failed creation, and only the outcome
// forms ask it, so their calls compare with the plain forms'.
void set_connect_failure(lumo_connect_failure cause, const char* description);
// The Pello gate answers true for level <= threshold (-1: closed).
void set_pello_threshold(int threshold);
void set_orv_gate(bool open);

// --- Fake objects (one reference each, held by the test) -----------------
lumo_object_t make_dictionary();
lumo_object_t make_error(const char* description);
// An error that also carries `code` (read by lumo_error_get_code).
lumo_object_t make_error_with_code(const char* code, const char* description);
// An object of a third type, carrying `description` under the error key
// (null: no such entry).
lumo_object_t make_other(const char* description);
void set_string(lumo_object_t object, const char* key, const char* text);
void set_int(lumo_object_t object, const char* key, int64_t number);
void set_dictionary(lumo_object_t object, const char* key, lumo_object_t nested);
// The text lumo_copy_description gives for the object.
std::string description_of(lumo_object_t object);
int32_t ref_count(lumo_object_t object);
// Entries in insertion order: texts as strings, integers as int64_t,
// nested objects as handles.
std::vector<std::pair<std::string, value>> entries(lumo_object_t object);

// --- Connections and sends ------------------------------------------------
// Every connection that creation returned, in order.
std::vector<lumo_connection_t> connections();
bool is_cancelled(lumo_connection_t connection);
bool holds_disconnect_handler(lumo_connection_t connection);
// Requests sent and not yet answered, oldest first.
std::vector<lumo_object_t> pending_requests();
// Queues the oldest pending request's handler with `reply` (borrowed from
// the test) on the main queue; afterwards the send's own reference to the
// request and its copy of the handler are dropped.
void reply_to_oldest(lumo_object_t reply);
// As the platform does when the peer goes away: each pending request on the
// connection gets the interrupted error, then the disconnect handler runs
// once; all on the main queue.
void lose_connection(lumo_connection_t connection);
// Runs queued closures, also those queued meanwhile, until none is left.
// Returns how many ran.
size_t run_main_queue();

// The well-known errors: the first two are handed to pending handlers by
// lose_connection and cancel; the third, like the others, is what
// lumo_error_timed_out() returns, for a test to deliver with reply_to_oldest.
lumo_object_t interrupted_error();
lumo_object_t invalid_error();
lumo_object_t timed_out_error();

}  // namespace platform_double
