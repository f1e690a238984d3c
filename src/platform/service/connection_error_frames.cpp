// SPDX-License-Identifier: Apache-2.0
// What a connection does with a body it cannot read, and with the error
// frames its peer sends.
//
// A frame whose header is sound has a known length and serial, so a body
// this side's decoder refuses (a value the platform has no type for, bad
// text, too deep) costs that one message, not the connection: the peer's
// request is answered with an error frame, our request ends with a
// "malformed" error. Only what makes the byte stream itself untrustworthy
// (a bad header, a length past the limits, a reply or error to a serial
// never sent) ends the connection.
#include <string>

#include "codec/wire_codec.h"
#include "log/platform_log.h"
#include "lumo/lumo_ref.h"
#include "object/describe_text.h"
#include "queue/on_queue_thread.h"
#include "service/connection_core.h"

namespace lumo::service {

void connection_core::refuse_message_body(const frame_header& header, const std::string& why) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const bool wants_reply = (header.flags & kFlagWantsReply) != 0;
    uint64_t unsaid = 0;
    if (body_refusals_.allow(unsaid)) {
        lumo_log_warning("%s a message on %s (peer pid %d, uid %d): %s%s",
                         wants_reply ? "answered with an error" : "dropped", label_, peer_.pid,
                         static_cast<int32_t>(peer_.uid), why, unsaid_text(unsaid));
    }
    // A peer that stopped reading hears nothing more (see write_failed).
    if (!wants_reply || write_ == write_state::peer_stopped_reading) return;
    // The peer is waiting for an answer to this serial: the error frame is
    // that answer, queued and bounded like any reply.
    outgoing what;
    what.kind = frame_kind::error;
    what.reply_serial = header.serial;
    const size_t start = out_.size();
    append_error_frame(out_, 0, header.serial, why, false);
    commit_frame(start, what);
}

void connection_core::refuse_reply_body(uint64_t serial, const std::string& why) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    // Not logged here: the request's handler hears why, and its owner says
    // it as it says any error (a tool's output stays its own).
    complete_pending(serial, lumo_error_create_with_code(LUMO_ERROR_CODE_MALFORMED, why.c_str()));
}

void connection_core::handle_error_frame(const frame_header& header, const char* body) {
    LUMO_ASSERT_ON_QUEUE_THREAD(queue_);
    const uint64_t serial = header.reply_serial;
    if (serial != 0 && !replies_.contains(serial)) {
        if (replies_.tolerates_late(serial, next_serial_)) return;
        lose("error for unknown serial " + std::to_string(serial), true);
        return;
    }
    // The peer's account of a failure must itself be readable: a peer that
    // cannot say what went wrong is not trusted with the connection.
    std::string why;
    lumo_ref reason(lumo::wire::decode(body, header.length, limits_.max_depth, &why));
    if (!reason) {
        lose("malformed error frame: " + why, true);
        return;
    }
    if (lumo_get_type(reason.get()) != LUMO_TYPE_STRING) {
        lose(std::string("error frame of kind ") + lumo_type_get_name(lumo_get_type(reason.get())) +
                 ", not a string",
             true);
        return;
    }
    const char* text = lumo_string_get_string_ptr(reason.get());
    if (serial != 0) {
        // The only error that answers a request: the peer could not read it.
        complete_pending(serial, lumo_error_create_with_code(LUMO_ERROR_CODE_MALFORMED, text));
        return;
    }
    const bool refused = (header.flags & kFlagRefused) != 0;
    lumo_ref error =
        lumo_ref::adopt(lumo_error_create_with_code(refused ? LUMO_ERROR_CODE_REFUSED : nullptr, text));
    // The peer's words, quoted as a description shows a string: the warning
    // is ours, and where its text ends is plain.
    std::string ending = refused ? "the peer refused the connection: " : "the peer ended the connection: ";
    lumo::detail::append_quoted(ending, text, lumo_string_get_length(reason.get()));
    lose(ending, true, error.get());
}

}  // namespace lumo::service
