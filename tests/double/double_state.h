// SPDX-License-Identifier: Apache-2.0
// The double's shared state, behind one lock. Closures are never run, and
// held closures never dropped, while the lock is held: they call back in.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_double.h"

struct lumo_type_s {
    const char* name;
};

struct lumo_queue {
    const char* name;
};

struct lumo_object {
    struct entry {
        std::string key;
        platform_double::value value;
    };
    lumo_type_t type;
    std::string description;
    int32_t refs = 1;
    bool immortal = false;
    std::vector<entry> entries;
    // Connections only.
    bool cancelled = false;
    lumo_event_handler_t disconnect_handler;
};

namespace platform_double::detail {

struct pending_send {
    lumo_connection_t connection;
    lumo_object_t request;
    lumo_handler_t handler;
};

struct state {
    std::mutex lock;
    std::vector<call> calls;
    std::vector<std::string> misuses;
    std::vector<std::unique_ptr<lumo_object>> objects;
    std::vector<lumo_connection_t> connections;
    std::deque<pending_send> pending;
    std::deque<std::function<void()>> main_queue;
    bool creation_succeeds = true;
    // What lumo_connect_get_last_failure tells after a failed creation.
    lumo_connect_failure connect_failure = lumo_connect_failure::none;
    std::string connect_failure_text;
    int pello_threshold = 1;
    bool orv_open = true;
    lumo_object_t interrupted = nullptr;
    lumo_object_t invalid = nullptr;
    lumo_object_t timed_out = nullptr;
};

state& the_state();

extern lumo_queue fake_main_queue;
extern const lumo_type_s fake_dictionary_type;
extern const lumo_type_s fake_error_type;
extern const lumo_type_s fake_other_type;
extern const lumo_type_s fake_connection_type;

// With the lock held.
void record(state& s, std::string name, std::vector<value> args);
lumo_object_t new_object(state& s, lumo_type_t type);
// Whether `object` is a live object of the double; notes a misuse otherwise.
bool check_live(state& s, lumo_object_t object, const char* operation);
void drop_reference(state& s, lumo_object_t object);
const lumo_object::entry* find_entry(lumo_object_t object, const char* key);
void set_entry(lumo_object_t object, const char* key, value v);
value text_value(const char* text);
// Queues `send`'s handler with `reply` on the main queue.
void queue_answer(state& s, pending_send send, lumo_object_t reply);
// Every pending request on `connection` gets `error`, oldest first.
void answer_pending_on(state& s, lumo_connection_t connection, lumo_object_t error);

}  // namespace platform_double::detail
