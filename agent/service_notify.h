// SPDX-License-Identifier: Apache-2.0
// Telling the service manager how the agent is doing (systemd's Type=notify
// protocol, through libsystemd's sd_notify). Each call sends one datagram to
// the socket that NOTIFY_SOCKET names, and does nothing when it is not set
// (a start from a terminal, a test); a failure to send is not the agent's
// concern and is ignored. The variable is left in place, so that every later
// notice finds the socket. Call them from the main queue's thread.
#pragma once

#include <string>

namespace velk::agent {

// READY=1: serving; the manager counts the start as done. `status` shows in
// `systemctl status`.
void notify_ready(const std::string& status);

// STOPPING=1: the agent is on its way out (a stop signal or idle exit).
void notify_stopping();

// Brackets a reload: RELOADING=1 with MONOTONIC_USEC (the time the reload
// began, CLOCK_MONOTONIC, which systemd asks for to tell one reload from
// the next) when made, READY=1 when it goes, whatever the reload's outcome.
class reload_notice {
public:
    reload_notice();
    ~reload_notice();
    reload_notice(const reload_notice&) = delete;
    reload_notice& operator=(const reload_notice&) = delete;
};

}  // namespace velk::agent
