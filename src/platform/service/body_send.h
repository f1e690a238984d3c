// SPDX-License-Identifier: Apache-2.0
// Sending a body written directly (codec/body_writer.h). Internal to the
// platform, as the writer is.
#pragma once

#include "codec/body_writer.h"
#include "lumo/lumo.h"
#include "lumo/lumo_reply_callback.h"

// lumo_connection_send_message_with_reply for a body: the same rules, the
// same errors, the same log lines (lumo.h), the bytes copied before the call
// returns. A body that is not complete is refused as a message that is not a
// dictionary is; a text it refused, nesting deeper than LUMO_MAX_DEPTH or a
// size past LUMO_MAX_FRAME_BYTES gives the error with code
// LUMO_ERROR_CODE_NOT_SENT and "not sent: <why>". Any thread.
void lumo_connection_send_body_with_reply(lumo_connection_t connection, const lumo_body* body, lumo_queue_t queue,
                                          lumo_reply_callback&& handler);
// lumo_connection_send_message for a body that expects no reply: fire and
// forget, a body that cannot be sent dropped with a log line.
void lumo_connection_send_body(lumo_connection_t connection, const lumo_body* body);
