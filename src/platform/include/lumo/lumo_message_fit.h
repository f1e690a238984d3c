// SPDX-License-Identifier: Apache-2.0
// Whether a message can be sent, asked before there is anyone to send it to:
// for a program that builds its replies ahead of time (a server loading its
// answers) and would rather refuse them at once than fail a send later.
#pragma once

// C++ only (the reason comes back in a std::string): in C this header
// declares nothing.
#ifdef __cplusplus

#include <string>

#include "lumo/lumo.h"

// True when `message` can travel as one message of the message service under
// the settings in force (lumo_settings.h): a dictionary, every value one the
// wire carries (no errors or connections; texts UTF-8 without NUL), nesting
// within LUMO_MAX_DEPTH and its encoding within LUMO_MAX_FRAME_BYTES, the
// checks lumo_connection_send_message applies. Otherwise false, with `why`
// (when not null) set to the problem. Encodes the message to learn its size,
// stopping at the limit. Any thread; never throws.
bool lumo_message_fits(lumo_object_t message, std::string* why);

#endif  // __cplusplus
