// SPDX-License-Identifier: Apache-2.0
// The double's state and the test-facing operations.
#include "double_state.h"

#include <algorithm>

namespace platform_double::detail {

// Keeps a fake platform in memory: objects with reference counts, connections, requests awaiting
// an answer and a main queue that moves only when told to. Tests shape it and read it back through
// the platform_double functions, which take the one lock, while the detail helpers expect it to be
// held already. An answer or a lost connection only queues closures; run_main_queue later runs
// them without the lock. Call reset() before relying on the three well-known errors, which are
// null until then.
lumo_queue fake_main_queue{"main"};
const lumo_type_s fake_dictionary_type{"dictionary"};
const lumo_type_s fake_error_type{"error"};
const lumo_type_s fake_other_type{"other"};
const lumo_type_s fake_connection_type{"connection"};

state& the_state() {
    // Built on first use, so it does not depend on the order in which other files' globals are set
    // up.
    static state s;
    return s;
}

void record(state& s, std::string name, std::vector<value> args) {
    s.calls.push_back(call{std::move(name), std::move(args)});
}

// The object stays in s.objects until reset(), even at zero references, so a later use can still
// be recognised. The number is the list size after adding: reset() makes three errors, so the
// first dictionary after it is "<fake dictionary #4>".
lumo_object_t new_object(state& s, lumo_type_t type) {
    s.objects.push_back(std::make_unique<lumo_object>());
    lumo_object_t object = s.objects.back().get();
    object->type = type;
    object->description = std::string("<fake ") + type->name + " #" + std::to_string(s.objects.size()) + ">";
    return object;
}

bool check_live(state& s, lumo_object_t object, const char* operation) {
    // Null gives false without noting a misuse.
    if (object == nullptr) return false;
    // Looks for the address only. The object must not be read until it is found, since an unknown
    // pointer may lead anywhere.
    const bool known = std::any_of(s.objects.begin(), s.objects.end(),
                                   [object](const std::unique_ptr<lumo_object>& o) { return o.get() == object; });
    if (!known) {
        s.misuses.push_back(std::string(operation) + " of an unknown object");
        return false;
    }
    // Immortal objects pass whatever their count says.
    if (!object->immortal && object->refs <= 0) {
        s.misuses.push_back(std::string(operation) + " of a freed object " + object->description);
        return false;
    }
    return true;
}

void drop_reference(state& s, lumo_object_t object) {
    if (!check_live(s, object, "release") || object->immortal) return;
    // Going from 1 to 0 frees nothing; it only makes the next check_live on the object note a
    // misuse.
    --object->refs;
}

// Null object, null key and absent key all give null. The pointer leads into the entries vector,
// so adding an entry can invalidate it.
const lumo_object::entry* find_entry(lumo_object_t object, const char* key) {
    if (object == nullptr || key == nullptr) return nullptr;
    for (const lumo_object::entry& e : object->entries) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

void set_entry(lumo_object_t object, const char* key, value v) {
    for (lumo_object::entry& e : object->entries) {
        if (e.key == key) {
            // An existing key is overwritten in place, so entries() lists keys in the order they
            // were first set.
            e.value = std::move(v);
            return;
        }
    }
    object->entries.push_back(lumo_object::entry{key, std::move(v)});
}

value text_value(const char* text) { return value(text); }

void queue_answer(state& s, pending_send send, lumo_object_t reply) {
    // The closure owns the handler and the send's reference to the request,
    // and lets both go once it ran.
    s.main_queue.push_back([send = std::move(send), reply]() mutable {
        // Runs without the lock, because a handler may call back into the double, which would
        // deadlock on this non-recursive mutex. The request still has the send's reference here.
        send.handler(reply);
        // Drops what the handler captured before the lock is taken, as destroying it may call back
        // in too.
        send.handler = nullptr;
        std::lock_guard<std::mutex> guard(the_state().lock);
        drop_reference(the_state(), send.request);
    });
}

// Requests on other connections move to kept in their old order and replace the pending list at
// the end.
void answer_pending_on(state& s, lumo_connection_t connection, lumo_object_t error) {
    std::deque<pending_send> kept;
    for (pending_send& p : s.pending) {
        if (p.connection == connection) {
            queue_answer(s, std::move(p), error);
        } else {
            kept.push_back(std::move(p));
        }
    }
    s.pending.swap(kept);
}

}  // namespace platform_double::detail

namespace platform_double {

using namespace detail;

namespace {
// The caller must keep the result in a named variable, or the lock is let go at once. A function
// holding it must not call another that takes it.
std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(the_state().lock); }

lumo_object_t make_well_known_error(state& s, const char* description) {
    lumo_object_t error = new_object(s, &fake_error_type);
    // Shared by all tests' connections, so releases must not count against it.
    error->immortal = true;
    set_entry(error, LUMO_ERROR_KEY_DESCRIPTION, std::string(description));
    return error;
}
}  // namespace

// Used by GoogleTest in failure messages. The quotes tell the text "null" from a null pointer, and
// the suffix tells a 32-bit 5 from a 64-bit 5.
void PrintTo(const value& v, std::ostream* out) {
    switch (v.type) {
        case value::kind::null_text: *out << "null"; break;
        case value::kind::text: *out << '"' << v.text << '"'; break;
        case value::kind::int32: *out << v.number << "(i32)"; break;
        case value::kind::int64: *out << v.number << "(i64)"; break;
        case value::kind::handle: *out << "handle " << v.pointer; break;
    }
}

void PrintTo(const call& c, std::ostream* out) {
    *out << c.name << '(';
    for (size_t i = 0; i < c.args.size(); ++i) {
        if (i != 0) *out << ", ";
        PrintTo(c.args[i], out);
    }
    *out << ')';
}

// Empties the double and makes the well-known errors anew. Object pointers from before the call
// are dangling afterwards.
void reset() {
    // Closures are dropped after the lock is let go: dropping one may release
    // a center.
    std::deque<std::function<void()>> queued;
    std::deque<pending_send> pending;
    std::vector<lumo_event_handler_t> handlers;
    {
        auto guard = locked();
        state& s = the_state();
        queued.swap(s.main_queue);
        pending.swap(s.pending);
        // Taken out of the objects so that clearing s.objects under the lock below destroys no
        // closure.
        for (const std::unique_ptr<lumo_object>& o : s.objects) handlers.push_back(std::move(o->disconnect_handler));
        s.calls.clear();
        s.misuses.clear();
        s.connections.clear();
        s.creation_succeeds = true;
        s.connect_failure = lumo_connect_failure::none;
        s.connect_failure_text.clear();
        s.pello_threshold = 1;
        s.orv_open = true;
    }
    queued.clear();
    pending.clear();
    handlers.clear();
    auto guard = locked();
    state& s = the_state();
    // Objects go after the closures, whose destruction may still release some of them.
    s.objects.clear();
    s.interrupted = make_well_known_error(s, "fake connection interrupted");
    s.invalid = make_well_known_error(s, "fake connection invalid");
    s.timed_out = make_well_known_error(s, "fake timed out");
}

std::vector<call> calls() {
    auto guard = locked();
    // The copy is made while the guard still holds the lock, so the caller can walk it freely.
    return the_state().calls;
}

std::vector<call> calls_named(const std::vector<std::string>& names) {
    std::vector<call> chosen;
    // Calls calls() without holding the lock, since that takes it itself.
    for (call& c : calls()) {
        if (std::find(names.begin(), names.end(), c.name) != names.end()) chosen.push_back(std::move(c));
    }
    return chosen;
}

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (call& c : calls()) names.push_back(std::move(c.name));
    return names;
}

void clear_calls() {
    auto guard = locked();
    the_state().calls.clear();
}

std::vector<std::string> misuses() {
    auto guard = locked();
    return the_state().misuses;
}

void set_connection_creation(bool succeeds) {
    auto guard = locked();
    the_state().creation_succeeds = succeeds;
}

void set_connect_failure(lumo_connect_failure cause, const char* description) {
    auto guard = locked();
    state& s = the_state();
    // Passing none switches creation back on; any other cause makes it fail.
    s.creation_succeeds = cause == lumo_connect_failure::none;
    s.connect_failure = cause;
    s.connect_failure_text = description != nullptr ? description : "";
}

void set_pello_threshold(int threshold) {
    auto guard = locked();
    the_state().pello_threshold = threshold;
}

void set_orv_gate(bool open) {
    auto guard = locked();
    the_state().orv_open = open;
}

lumo_object_t make_dictionary() {
    auto guard = locked();
    return new_object(the_state(), &fake_dictionary_type);
}

lumo_object_t make_error(const char* description) {
    auto guard = locked();
    lumo_object_t error = new_object(the_state(), &fake_error_type);
    set_entry(error, LUMO_ERROR_KEY_DESCRIPTION, text_value(description));
    return error;
}

lumo_object_t make_error_with_code(const char* code, const char* description) {
    // make_error takes and releases the lock itself, so it has to finish before the guard below.
    lumo_object_t error = make_error(description);
    auto guard = locked();
    set_entry(error, LUMO_ERROR_KEY_CODE, text_value(code));
    return error;
}

lumo_object_t make_other(const char* description) {
    auto guard = locked();
    lumo_object_t other = new_object(the_state(), &fake_other_type);
    // A null description leaves the key out altogether.
    if (description != nullptr) set_entry(other, LUMO_ERROR_KEY_DESCRIPTION, std::string(description));
    return other;
}

void set_string(lumo_object_t object, const char* key, const char* text) {
    auto guard = locked();
    set_entry(object, key, text_value(text));
}

void set_int(lumo_object_t object, const char* key, int64_t number) {
    auto guard = locked();
    set_entry(object, key, number);
}

void set_dictionary(lumo_object_t object, const char* key, lumo_object_t nested) {
    auto guard = locked();
    set_entry(object, key, h(nested));
}

std::string description_of(lumo_object_t object) {
    auto guard = locked();
    return object->description;
}

int32_t ref_count(lumo_object_t object) {
    auto guard = locked();
    return object->refs;
}

std::vector<std::pair<std::string, value>> entries(lumo_object_t object) {
    auto guard = locked();
    std::vector<std::pair<std::string, value>> out;
    for (const lumo_object::entry& e : object->entries) out.emplace_back(e.key, e.value);
    return out;
}

std::vector<lumo_connection_t> connections() {
    auto guard = locked();
    return the_state().connections;
}

bool is_cancelled(lumo_connection_t connection) {
    auto guard = locked();
    return connection->cancelled;
}

bool holds_disconnect_handler(lumo_connection_t connection) {
    auto guard = locked();
    return static_cast<bool>(connection->disconnect_handler);
}

std::vector<lumo_object_t> pending_requests() {
    auto guard = locked();
    std::vector<lumo_object_t> requests;
    for (const pending_send& p : the_state().pending) requests.push_back(p.request);
    return requests;
}

void reply_to_oldest(lumo_object_t reply) {
    auto guard = locked();
    state& s = the_state();
    // Noted as a misuse, since taking the front of an empty deque is undefined.
    if (s.pending.empty()) {
        s.misuses.push_back("reply_to_oldest without a pending request");
        return;
    }
    // Oldest over all connections, not per connection. Its handler waits for run_main_queue.
    pending_send send = std::move(s.pending.front());
    s.pending.pop_front();
    queue_answer(s, std::move(send), reply);
}

void lose_connection(lumo_connection_t connection) {
    auto guard = locked();
    state& s = the_state();
    // Queued first, so the pending handlers see the interrupted error before the disconnect
    // handler runs.
    answer_pending_on(s, connection, s.interrupted);
    s.main_queue.push_back([handler = std::move(connection->disconnect_handler)] {
        if (handler) handler();
    });
    // A moved-from handler has no promised state; null makes sure that it counts as gone.
    connection->disconnect_handler = nullptr;
}

// Runs closures until the queue is empty, including those queued by the ones it runs, and returns
// how many ran.
size_t run_main_queue() {
    size_t ran = 0;
    for (;;) {
        // Declared outside the locked block so that the closure is both run and destroyed without
        // the lock.
        std::function<void()> next;
        {
            auto guard = locked();
            state& s = the_state();
            if (s.main_queue.empty()) return ran;
            next = std::move(s.main_queue.front());
            s.main_queue.pop_front();
        }
        next();
        ++ran;
    }
}

lumo_object_t interrupted_error() {
    auto guard = locked();
    return the_state().interrupted;
}

lumo_object_t invalid_error() {
    auto guard = locked();
    return the_state().invalid;
}

lumo_object_t timed_out_error() {
    auto guard = locked();
    return the_state().timed_out;
}

}  // namespace platform_double
