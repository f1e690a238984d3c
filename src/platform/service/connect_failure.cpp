// SPDX-License-Identifier: Apache-2.0
#include "service/connect_failure.h"

#include <utility>

namespace lumo::service {

namespace {

// Per thread: two threads connecting at once each learn their own cause.
struct last_attempt {
    lumo_connect_failure cause = lumo_connect_failure::none;
    std::string description;
};

last_attempt& this_thread_attempt() {
    // Built on the thread's first use with cause none, so asking before any attempt reports no
    // failure.
    thread_local last_attempt attempt;
    return attempt;
}

}  // namespace

void note_connect_failure(lumo_connect_failure cause, std::string description) {
    last_attempt& attempt = this_thread_attempt();
    attempt.cause = cause;
    attempt.description = cause == lumo_connect_failure::none ? std::string() : std::move(description);
}

}  // namespace lumo::service

// The text handed out lives in this thread's record: the next note_connect_failure on the same
// thread may overwrite or free it, so a caller that needs it longer must copy it.
lumo_connect_failure lumo_connect_get_last_failure(const char** description) {
    const auto& attempt = lumo::service::this_thread_attempt();
    if (description != nullptr) {
        *description = attempt.cause == lumo_connect_failure::none ? nullptr : attempt.description.c_str();
    }
    return attempt.cause;
}
