// SPDX-License-Identifier: Apache-2.0
// The Lumo and OrvFoundation functions that the center calls, recorded and
// answered from the double's state.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "double_state.h"
#include "lumo/lumo_reply_callback.h"
#include "orv/OrvFoundation.h"

using namespace platform_double;
using namespace platform_double::detail;

namespace {
// The lock is a plain std::mutex, which one thread cannot take twice. A function holding this
// guard must therefore not call another one that locks too; the send overloads that forward take
// no guard of their own.
std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(the_state().lock); }
// The value struct has no unsigned kind, and a bare uint64_t would be ambiguous among its integer
// constructors. The cast keeps all 64 bits but reads them as signed, so the largest uint64_t is
// recorded as -1.
value u64(uint64_t number) { return static_cast<int64_t>(number); }
}  // namespace

// Types are told apart by address, so the objects behind these constants must be the very ones
// that an object's type field points to.
const lumo_type_t LUMO_TYPE_DICTIONARY = &fake_dictionary_type;
const lumo_type_t LUMO_TYPE_ERROR = &fake_error_type;
// Deliberately unlike the real platform's text: the center must use the
// constant, not a copy of its text.
const char* const LUMO_ERROR_KEY_DESCRIPTION = "fake-error-description-key";
const char* const LUMO_ERROR_KEY_CODE = "fake-error-code-key";
const char* const LUMO_ERROR_CODE_NOT_SENT = "fake not sent";
// Unlike the real code's text too, for the same reason.
const char* const LUMO_ERROR_CODE_REFUSED = "fake-refused";

lumo_queue_t lumo_get_main_queue(void) { return &fake_main_queue; }

lumo_object_t lumo_retain(lumo_object_t object) {
    auto guard = locked();
    state& s = the_state();
    // Recorded before the check, as in the functions below, so that a call on a dead object still
    // appears in the call list.
    record(s, "lumo_retain", {h(object)});
    // check_live has to come first, because the rest of the condition reads the object. Immortal
    // objects keep their count as it is.
    if (check_live(s, object, "retain") && !object->immortal) ++object->refs;
    return object;
}

lumo_object_t lumo_release(lumo_object_t object) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_release", {h(object)});
    drop_reference(s, object);
    // Null in every case, so a caller that assigns the result back to its variable clears it.
    return nullptr;
}

lumo_type_t lumo_get_type(lumo_object_t object) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_get_type", {h(object)});
    return check_live(s, object, "lumo_get_type") ? object->type : nullptr;
}

char* lumo_copy_description(lumo_object_t object) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_copy_description", {h(object)});
    const std::string text = check_live(s, object, "lumo_copy_description") ? object->description : "(null)";
    // The caller owns this buffer and must free() it. The extra byte holds the terminator: a text
    // of 5 characters takes 6 bytes. If the allocation fails, the result is null.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The well-known errors, recorded like every call: the plain requests must
// not ask for them.
lumo_object_t lumo_error_connection_interrupted(void) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_error_connection_interrupted", {});
    // No reference is added here or in the next two lookups, so the caller gets none of its own to
    // release.
    return s.interrupted;
}

lumo_object_t lumo_error_connection_invalid(void) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_error_connection_invalid", {});
    return s.invalid;
}

lumo_object_t lumo_error_timed_out(void) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_error_timed_out", {});
    return s.timed_out;
}

// Recorded with the well-known errors' lookups: only the outcome forms ask.
const char* lumo_error_get_code(lumo_object_t error) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_error_get_code", {h(error)});
    // The liveness check guards the read of the type. A live object of another type gives null
    // even if it has an entry under the code key.
    if (!check_live(s, error, "lumo_error_get_code") || error->type != &fake_error_type) return nullptr;
    const lumo_object::entry* e = find_entry(error, LUMO_ERROR_KEY_CODE);
    // A code stored as anything but text counts as absent. The pointer leads into the entry's own
    // string, so it is good only until that entry is replaced or destroyed.
    return e != nullptr && e->value.type == value::kind::text ? e->value.text.c_str() : nullptr;
}

// Not recorded (see set_connect_failure).
lumo_connect_failure lumo_connect_get_last_failure(const char** description) {
    auto guard = locked();
    const state& s = the_state();
    // The caller may pass null if it wants only the cause. With no failure the description is set
    // to null rather than left as it was; otherwise it points at the state's own text, which the
    // caller must not free.
    if (description != nullptr) {
        *description = s.connect_failure == lumo_connect_failure::none ? nullptr : s.connect_failure_text.c_str();
    }
    return s.connect_failure;
}

lumo_object_t lumo_dictionary_create(const char* const* keys, const lumo_object_t* values, size_t count) {
    auto guard = locked();
    state& s = the_state();
    // The arrays are recorded by address and not walked, so equal contents in two different arrays
    // give calls that compare unequal.
    record(s, "lumo_dictionary_create", {h(keys), h(values), static_cast<int64_t>(count)});
    return new_object(s, &fake_dictionary_type);
}

const char* lumo_dictionary_get_string(lumo_object_t dictionary, const char* key) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_dictionary_get_string", {h(dictionary), text_value(key)});
    if (!check_live(s, dictionary, "lumo_dictionary_get_string")) return nullptr;
    const lumo_object::entry* e = find_entry(dictionary, key);
    return e != nullptr && e->value.type == value::kind::text ? e->value.text.c_str() : nullptr;
}

void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             const lumo_handler_t& handler) {
    auto guard = locked();
    state& s = the_state();
    record(s, "lumo_connection_send_message_with_reply", {h(connection), h(message), h(queue)});
    // The checks run left to right, so a dead connection ends the call before the message is
    // looked at. On this return no reference has been taken and the handler is not kept, so it
    // will not run.
    if (!check_live(s, connection, "send on connection") || !check_live(s, message, "send of message")) return;
    // A wrong queue is only noted: the send goes on and can still be answered.
    if (queue != &fake_main_queue) s.misuses.push_back("send with a queue other than the main queue");
    // The send keeps its own reference and its own copy of the handler.
    ++message->refs;
    // The count is raised directly because lumo_retain would block on the lock held here, and
    // would also record a call that the center never made.
    pending_send send{connection, message, handler};
    if (connection->cancelled) {
        s.misuses.push_back("send on a cancelled connection");
        // This send never enters the pending list, so a later reply_to_oldest cannot pick it; its
        // answer is already queued.
        queue_answer(s, std::move(send), s.invalid);
        return;
    }
    s.pending.push_back(std::move(send));
}

// Recorded the same as the copying overload: which one a caller picks is not
// something the library's tests look at.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_handler_t&& handler) {
    // The move empties the caller's handler, as a consuming overload should. The local is an
    // lvalue, so the call below resolves to the copying overload and not back to this one.
    const lumo_handler_t taken = std::move(handler);
    lumo_connection_send_message_with_reply(connection, message, queue, taken);
}

// The same again for the move-only callback: held through a shared owner,
// so that the double keeps one handler type.
void lumo_connection_send_message_with_reply(lumo_connection_t connection, lumo_object_t message, lumo_queue_t queue,
                                             lumo_reply_callback&& handler) {
    // Stays empty for an empty callback. Wrapping that one as well would give a handler that looks
    // set but has nothing to call.
    lumo_handler_t taken;
    if (handler) {
        // A lambda owning the move-only callback directly could not be copied, yet the send copies
        // its handler. With the shared pointer all copies lead to one callback, which is destroyed
        // with the last of them.
        taken = [held = std::make_shared<lumo_reply_callback>(std::move(handler))](lumo_object_t reply) {
            (*held)(reply);
        };
    }
    lumo_connection_send_message_with_reply(connection, message, queue, taken);
}

void lumo_connection_cancel(lumo_connection_t connection) {
    // Declared ahead of the inner block so that it outlives the guard. Destroying a handler can
    // run code that calls back into these functions, which would then wait for the lock forever.
    lumo_event_handler_t dropped;
    {
        auto guard = locked();
        state& s = the_state();
        record(s, "lumo_connection_cancel", {h(connection)});
        if (!check_live(s, connection, "cancel")) return;
        // From here on a new send takes the cancelled branch, while the requests already pending
        // are answered with the invalid error on the next line.
        connection->cancelled = true;
        answer_pending_on(s, connection, s.invalid);
        dropped = std::move(connection->disconnect_handler);
        // A move alone does not promise an empty source, so the handler is cleared explicitly.
        connection->disconnect_handler = nullptr;
    }
    // Dropped outside the lock: it may hold the last reference to a center.
}

lumo_connection_t OrvLumoCreateConnectionForServiceWithQueue(uint64_t flags, uint64_t options,
                                                             const char* service_name, lumo_queue_t queue,
                                                             uint64_t reserved1, uint64_t reserved2) {
    auto guard = locked();
    state& s = the_state();
    record(s, "OrvLumoCreateConnectionForServiceWithQueue",
           {u64(flags), u64(options), text_value(service_name), h(queue), u64(reserved1), u64(reserved2)});
    // A failed creation is still recorded, but adds nothing to the list of connections.
    if (!s.creation_succeeds) return nullptr;
    lumo_connection_t connection = new_object(s, &fake_connection_type);
    s.connections.push_back(connection);
    return connection;
}

void OrvLumoConfigureConnection(lumo_connection_t connection, const lumo_event_handler_t& on_disconnect,
                                void* reserved) {
    auto guard = locked();
    state& s = the_state();
    record(s, "OrvLumoConfigureConnection",
           {h(connection), static_cast<int32_t>(on_disconnect ? 1 : 0), h(reserved)});
    // A null connection returns before check_live is asked. The call was recorded above either
    // way, with the handler reduced to 1 or 0 because closures cannot be compared.
    if (connection == nullptr || !check_live(s, connection, "configure")) return;
    connection->disconnect_handler = on_disconnect;
}

lumo_object_t OrvGetLumoDictionaryFromDictionary(lumo_object_t dictionary, const char* key) {
    auto guard = locked();
    state& s = the_state();
    record(s, "OrvGetLumoDictionaryFromDictionary", {h(dictionary), text_value(key)});
    if (!check_live(s, dictionary, "OrvGetLumoDictionaryFromDictionary")) return nullptr;
    const lumo_object::entry* e = find_entry(dictionary, key);
    if (e == nullptr || e->value.type != value::kind::handle) return nullptr;
    // The nested object is borrowed: its count is not raised, so the caller must retain it to keep
    // it. The cast is needed because value stores handles as const pointers.
    return static_cast<lumo_object_t>(const_cast<void*>(e->value.pointer));
}

int64_t OrvGetLumoIntFromDictionary(lumo_object_t dictionary, const char* key) {
    auto guard = locked();
    state& s = the_state();
    record(s, "OrvGetLumoIntFromDictionary", {h(dictionary), text_value(key)});
    if (!check_live(s, dictionary, "OrvGetLumoIntFromDictionary")) return 0;
    const lumo_object::entry* e = find_entry(dictionary, key);
    // A missing key and an entry of another kind both give 0, which the caller cannot tell from a
    // stored 0.
    return e != nullptr && e->value.type == value::kind::int64 ? e->value.number : 0;
}

// Recorded under the names the center calls (the insert templates).
void OrvInsertStringPairsToLumoDictionary(lumo_object_t dictionary, const orv_string_pair* pairs, size_t count) {
    auto guard = locked();
    state& s = the_state();
    // The record is flat: the dictionary, then each key followed by its value, so two pairs give
    // five arguments.
    std::vector<value> args{h(dictionary)};
    for (size_t i = 0; i < count; ++i) {
        args.push_back(text_value(pairs[i].key));
        args.push_back(text_value(pairs[i].value));
    }
    record(s, "OrvInsertStringsToLumoDictionary", std::move(args));
    if (!check_live(s, dictionary, "OrvInsertStringsToLumoDictionary")) return;
    for (size_t i = 0; i < count; ++i) {
        // A pair with a null on either side is skipped here, though it was recorded above. The
        // others are copied, so the caller's texts need not outlive the call.
        if (pairs[i].key != nullptr && pairs[i].value != nullptr) {
            set_entry(dictionary, pairs[i].key, std::string(pairs[i].value));
        }
    }
}

void OrvInsertIntPairsToLumoDictionary(lumo_object_t dictionary, const orv_int_pair* pairs, size_t count) {
    auto guard = locked();
    state& s = the_state();
    std::vector<value> args{h(dictionary)};
    for (size_t i = 0; i < count; ++i) {
        args.push_back(text_value(pairs[i].key));
        args.push_back(pairs[i].value);
    }
    record(s, "OrvInsertIntsToLumoDictionary", std::move(args));
    if (!check_live(s, dictionary, "OrvInsertIntsToLumoDictionary")) return;
    for (size_t i = 0; i < count; ++i) {
        // Only a null key is skipped; a value of 0 is stored like any other number.
        if (pairs[i].key != nullptr) set_entry(dictionary, pairs[i].key, pairs[i].value);
    }
}
