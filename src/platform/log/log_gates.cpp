// SPDX-License-Identifier: Apache-2.0
#include "log/log_gates.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/category_set.h"
#include "orv/OrvLog.h"
#include "pello/Pello.h"
#include "platform/log_control.h"

namespace lumo::log_detail {

namespace {

// The threshold before the environment has been read.
constexpr int pello_unread = INT_MIN;
constexpr int pello_closed = -1;

// Both atomics are trivially destructible, so the gates keep working while
// static destructors run.
std::atomic<int> pello_threshold{pello_unread};
// Null until the environment has been read; afterwards an interned set,
// which is never freed, so a reader can never hold a dangling pointer.
std::atomic<const category_set*> orv_categories{nullptr};

int pello_threshold_from_environment() { return parse_pello_threshold(std::getenv("PELLO_LOG_LEVEL")); }

const category_set* orv_categories_from_text(const char* text) {
    return intern_category_set(parse_category_set(text == nullptr ? "" : text));
}

const category_set* orv_categories_from_environment() {
    return orv_categories_from_text(std::getenv("ORV_LOG_CATEGORIES"));
}

// The first read of the environment; loses to any setting stored meanwhile.
int pello_threshold_first_read() {
    int expected = pello_unread;
    const int from_environment = pello_threshold_from_environment();
    if (pello_threshold.compare_exchange_strong(expected, from_environment, std::memory_order_acq_rel)) {
        return from_environment;
    }
    return expected;
}

const category_set* orv_categories_first_read() {
    const category_set* expected = nullptr;
    const category_set* from_environment = orv_categories_from_environment();
    if (orv_categories.compare_exchange_strong(expected, from_environment, std::memory_order_acq_rel)) {
        return from_environment;
    }
    return expected;
}

}  // namespace

int parse_pello_threshold(const char* text) {
    if (text == nullptr) return pello_closed;
    const char* end = text + std::strlen(text);
    int value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end || stop == text || value < 0) return pello_closed;
    return value;
}

}  // namespace lumo::log_detail

using namespace lumo::log_detail;

// The threshold applies to every category alike.
bool PelloShouldLogZarnLevel(const char* /*category*/, int level) {
    int threshold = pello_threshold.load(std::memory_order_acquire);
    if (threshold == pello_unread) threshold = pello_threshold_first_read();
    return threshold >= 0 && level <= threshold;
}

bool _OrvWillLog(const char* category) {
    const category_set* open = orv_categories.load(std::memory_order_acquire);
    if (open == nullptr) open = orv_categories_first_read();
    return open->contains(category);
}

void pello_set_log_threshold(int threshold) {
    pello_threshold.store(threshold < 0 ? pello_closed : threshold, std::memory_order_release);
}

void orv_set_log_categories(const char* categories) {
    orv_categories.store(orv_categories_from_text(categories), std::memory_order_release);
}

void lumo_log_gates_reset_from_environment(void) {
    pello_threshold.store(pello_threshold_from_environment(), std::memory_order_release);
    orv_categories.store(orv_categories_from_environment(), std::memory_order_release);
}
