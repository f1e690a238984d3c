// SPDX-License-Identifier: Apache-2.0
// The agent's own log lines: "VelkMessageServicesAgent[PID]: text" on
// standard error, which systemd's journal (or the terminal) keeps. Each line
// goes out in one write, so lines from the signal thread and the main
// queue never interleave.
#pragma once

#include <string>

namespace velk::agent {

void agent_log(const std::string& text);

}  // namespace velk::agent
