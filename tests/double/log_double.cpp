// SPDX-License-Identifier: Apache-2.0
// The two log sinks, recorded: gates answer as the test chose, writes keep
// their format and arguments unformatted.
#include "double_state.h"
#include "orv/OrvLog.h"
#include "pello/Pello.h"

using namespace platform_double;
using namespace platform_double::detail;

namespace {

// Stands in for two logging libraries by turning each call into a record in the double's shared
// call list. Gate functions record the question and answer from settings the test can change.
// Write functions don't consult the gates, so a write shows up even when its gate is closed. They
// convert their arguments first and take the lock only to record.
std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(the_state().lock); }

value arg_value(const lumo_log_arg& arg) {
    switch (arg.type) {
        case lumo_log_arg::kind::text: return text_value(arg.text);
        case lumo_log_arg::kind::object: return h(arg.object);
        // Both integer widths keep their own kind, so a test can tell which one the caller passed.
        case lumo_log_arg::kind::int64: return arg.int64;
        case lumo_log_arg::kind::int32: return arg.int32;
        case lumo_log_arg::kind::none: break;
    }
    // A placeholder keeps the position, so later arguments don't shift.
    return std::string("(no argument)");
}

void append_args(std::vector<value>& out, const lumo_log_arg* args, size_t count) {
    for (size_t i = 0; i < count; ++i) out.push_back(arg_value(args[i]));
}

}  // namespace

bool PelloShouldLogZarnLevel(const char* category, int level) {
    auto guard = locked();
    state& s = the_state();
    record(s, "PelloShouldLogZarnLevel", {text_value(category), static_cast<int32_t>(level)});
    // Lower levels pass first: with the threshold of 1 set by reset(), level 1 is open and level 2
    // is closed.
    return level <= s.pello_threshold;
}

void PelloLogZarnLevelArgs(const char* category, int level, const char* subcategory, const char* format,
                           const lumo_log_arg* args, size_t count) {
    // Fixed parameters come first, then the arguments. Format "%d" with a 32-bit 7 ends the record
    // as "%d", 7(i32).
    std::vector<value> recorded{text_value(category), static_cast<int32_t>(level), text_value(subcategory),
                                text_value(format)};
    append_args(recorded, args, count);
    auto guard = locked();
    // Recorded without the Args ending of the function, so tests must look for this shorter name.
    record(the_state(), "PelloLogZarnLevel", std::move(recorded));
}

void PelloWarnZarnArgs(const char* category, const char* kind, const char* format, const lumo_log_arg* args,
                       size_t count) {
    std::vector<value> recorded{text_value(category), text_value(kind), text_value(format)};
    append_args(recorded, args, count);
    auto guard = locked();
    record(the_state(), "PelloWarnZarn", std::move(recorded));
}

bool _OrvWillLog(const char* category) {
    auto guard = locked();
    state& s = the_state();
    record(s, "_OrvWillLog", {text_value(category)});
    // One switch answers for every category.
    return s.orv_open;
}

void _OrvAlwaysLogArgs(int flags, const char* category, const char* format, const lumo_log_arg* args, size_t count) {
    std::vector<value> recorded{static_cast<int32_t>(flags), text_value(category), text_value(format)};
    append_args(recorded, args, count);
    auto guard = locked();
    record(the_state(), "_OrvAlwaysLog", std::move(recorded));
}

void _OrvWarnArgs(const char* format, const lumo_log_arg* args, size_t count) {
    std::vector<value> recorded{text_value(format)};
    append_args(recorded, args, count);
    auto guard = locked();
    record(the_state(), "_OrvWarn", std::move(recorded));
}
