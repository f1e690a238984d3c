// SPDX-License-Identifier: Apache-2.0
#include "service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace velk::agent {

namespace {

void notify(const std::string& state) {
    // 0: keep NOTIFY_SOCKET for the notices that follow. The result says
    // whether anything was sent; either way there is nothing to do about it.
    (void)sd_notify(0, state.c_str());
}

uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

void notify_ready(const std::string& status) { notify("READY=1\nSTATUS=" + status); }

void notify_stopping() { notify("STOPPING=1"); }

reload_notice::reload_notice() {
    char state[64];
    std::snprintf(state, sizeof state, "RELOADING=1\nMONOTONIC_USEC=%" PRIu64, monotonic_usec());
    notify(state);
}

reload_notice::~reload_notice() { notify("READY=1"); }

}  // namespace velk::agent
