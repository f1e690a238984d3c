// SPDX-License-Identifier: Apache-2.0
#include "agent_status.h"

#include <ctime>
#include <utility>

#include "lumo/lumo_ref.h"
#include "protocol/agent_vocabulary.h"
#include "request_answer.h"
#include "thread_stripe.h"

namespace velk::agent {

using namespace velk::protocol;

// Called for a request after its reply has been written but before it is sent, so the totals in a
// status reply leave out the very request that asked for them.
void request_counters::count(const request_outcome& outcome) {
    const stripe_choice mine = choose_stripe(kStripes);
    stripe& s = stripes[mine.index];
    // Refused is the starting choice, so an outcome that was not answered needs no further look;
    // its command is read below only once answered is known to be true.
    std::atomic<uint64_t>* counter = &s.refused;
    if (outcome.answered) {
        switch (*outcome.fields.command) {
            case protocol::command::route: counter = &s.route; break;
            case protocol::command::expire: counter = &s.expire; break;
            case protocol::command::status: counter = &s.status; break;
            // Returns before either addition, so a monitor request leaves the stripe untouched.
            case protocol::command::monitor: return;
        }
    }
    add_to(*counter, 1, mine.alone);
    // A second, separate tally: a route request answered with a dictionary adds 1 to route and 1
    // to with_dictionary. An answer whose dictionary is null is still an answer, and goes to
    // without_dictionary.
    if (outcome.answer != nullptr) add_to(outcome.answer->dictionary ? s.with_dictionary : s.without_dictionary, 1, mine.alone);
}

// Sums the stripes into totals that start from zero, so old values in the report do not matter.
// The stripes' refused count appears here as error_replies and in read_counters as refused. Other
// threads may count while this runs, so the two functions can give slightly different totals
// within one reply.
void read_answers(const request_counters& counters, activity_report& report) {
    report.answered = report.answered_without_dictionary = report.error_replies = 0;
    for (const request_counters::stripe& s : counters.stripes) {
        report.answered += s.with_dictionary.load(std::memory_order_relaxed);
        report.answered_without_dictionary += s.without_dictionary.load(std::memory_order_relaxed);
        report.error_replies += s.refused.load(std::memory_order_relaxed);
    }
}

// Relaxed loads are enough because each counter stands alone: no other data is read on the
// strength of its value.
void read_counters(const request_counters& counters, status_report& report) {
    report.route = report.expire = report.status = report.refused = 0;
    for (const request_counters::stripe& s : counters.stripes) {
        report.route += s.route.load(std::memory_order_relaxed);
        report.expire += s.expire.load(std::memory_order_relaxed);
        report.status += s.status.load(std::memory_order_relaxed);
        report.refused += s.refused.load(std::memory_order_relaxed);
    }
}

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills the caller's own tm, whereas gmtime shares one buffer between threads, and
    // status requests may be answered on several loops at once. It fails when the year does not
    // fit, and the result is then empty.
    if (gmtime_r(&seconds, &utc) == nullptr) return "";
    // A date with a four-digit year takes 20 characters and the terminator, 21 bytes in all.
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified; building
    // from the length gives an empty string in that case.
    return std::string(text, length);
}

namespace {
// Counts travel as signed 64-bit integers, like every integer of the
// protocol; a count beyond INT64_MAX cannot be reached in practice.
int64_t as_int(uint64_t count) { return static_cast<int64_t>(count); }
}  // namespace

// Adds to the same reply that write_status has filled, and only when the status request asked for
// activity. The figures are grouped in nested dictionaries, except for the number of monitors,
// which sits directly in the reply.
void write_activity(lumo_object_t reply, const activity_report& report) {
    lumo_ref answers = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(answers.get(), kStatusAnsweredKey, as_int(report.answered));
    lumo_dictionary_set_int64(answers.get(), kStatusAnsweredWithoutDictionaryKey,
                              as_int(report.answered_without_dictionary));
    lumo_dictionary_set_int64(answers.get(), kStatusErrorRepliesKey, as_int(report.error_replies));
    lumo_dictionary_set_value(reply, kStatusAnswersKey, answers.get());
    lumo_dictionary_set_int64(reply, kStatusMonitorsKey, as_int(report.monitors));
    // Clients turned away are kept apart from the clients closed later, which are counted by
    // reason in the next dictionary.
    lumo_ref refused = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(refused.get(), kStatusCapKey, as_int(report.refused_cap));
    lumo_dictionary_set_int64(refused.get(), kStatusOtherUserKey, as_int(report.refused_other_user));
    lumo_dictionary_set_value(reply, kStatusRefusedClientsKey, refused.get());
    lumo_ref closed = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(closed.get(), kStatusDeadlineKey, as_int(report.closed_deadline));
    lumo_dictionary_set_int64(closed.get(), kStatusSlowReaderKey, as_int(report.closed_slow_reader));
    lumo_dictionary_set_int64(closed.get(), kStatusOverBudgetKey, as_int(report.closed_over_budget));
    lumo_dictionary_set_value(reply, kStatusClosedClientsKey, closed.get());
    lumo_ref memory = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(memory.get(), kStatusBudgetKey, as_int(report.memory_budget));
    lumo_dictionary_set_int64(memory.get(), kStatusHeldKey, as_int(report.memory_held));
    lumo_dictionary_set_int64(memory.get(), kStatusMostHeldKey, as_int(report.memory_most_held));
    lumo_dictionary_set_value(reply, kStatusMemoryKey, memory.get());
    lumo_ref times = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    // The command words serve as keys here, as they do for the request counts in write_status. The
    // pointers refer into report, so nothing is copied.
    const std::pair<const char*, const activity_report::times*> kinds[] = {
        {kRouteCommand, &report.route}, {kExpireCommand, &report.expire}, {kStatusCommand, &report.status}};
    // Each kind gets its entry even when nothing was timed, so a reader finds a count of 0 rather
    // than a missing key.
    for (const auto& [word, t] : kinds) {
        lumo_ref one = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
        lumo_dictionary_set_int64(one.get(), kStatusTimesCountKey, as_int(t->count));
        lumo_dictionary_set_int64(one.get(), kStatusTimesP50Key, as_int(t->p50));
        lumo_dictionary_set_int64(one.get(), kStatusTimesP99Key, as_int(t->p99));
        lumo_dictionary_set_int64(one.get(), kStatusTimesMaxKey, as_int(t->max));
        lumo_dictionary_set_value(times.get(), word, one.get());
    }
    lumo_dictionary_set_value(reply, kStatusTimesKey, times.get());
}

void write_status(lumo_object_t reply, const status_report& report) {
    lumo_dictionary_set_string(reply, kStatusVersionKey, report.version.c_str());
    lumo_dictionary_set_int64(reply, kStatusPidKey, report.pid);
    lumo_dictionary_set_int64(reply, kStatusUptimeKey, report.uptime_seconds);
    lumo_dictionary_set_int64(reply, kStatusClientsKey, as_int(report.clients));
    // The counts by command go into a dictionary of their own, with the refused requests beside
    // them under a key that is not a command word.
    lumo_ref requests = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_int64(requests.get(), kRouteCommand, as_int(report.route));
    lumo_dictionary_set_int64(requests.get(), kExpireCommand, as_int(report.expire));
    lumo_dictionary_set_int64(requests.get(), kStatusCommand, as_int(report.status));
    lumo_dictionary_set_int64(requests.get(), kStatusRefusedKey, as_int(report.refused));
    lumo_dictionary_set_value(reply, kStatusRequestsKey, requests.get());
    lumo_dictionary_set_string(reply, kStatusPolicySourceKey, report.policy_source.c_str());
    // The temporary string lives until the end of this statement, so its pointer stays valid
    // throughout the call. The text is empty if the time could not be converted.
    lumo_dictionary_set_string(reply, kStatusPolicyLoadedKey, iso8601_utc(report.policy_loaded).c_str());
    // A missing key, not an empty string, tells the client that there is no reload error.
    if (!report.last_reload_error.empty()) {
        lumo_dictionary_set_string(reply, kStatusReloadErrorKey, report.last_reload_error.c_str());
    }
}

}  // namespace velk::agent
