// SPDX-License-Identifier: Apache-2.0
// What a connection's owner sets from any thread, for its loop to call: the
// message handler, the disconnect handler (and whether the loss it tells of
// is still owed), and the handle its received messages carry. One small
// mutex guards them, so that a cancel from any thread drops the handlers at
// once, and what they captured is freed without waiting for the loop; the
// loop reads the message handler again only when it changed.
//
// `cancelled` is the connection's cancel flag: read under the mutex, so that
// a handler set while a cancel is under way is dropped either by the set or
// by the cancel, never kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lumo/lumo.h"
#include "lumo/lumo_ref.h"

namespace lumo::service {

class handler_slots {
public:
    // The Lumo object that stands for the connection, set by that object
    // and cleared by its destructor. Any thread.
    void attach_handle(lumo_object* handle);
    void detach_handle();
    // A reference to the handle, or none when it is gone or going away (its
    // last reference released on another thread). Any thread.
    lumo_ref retain_handle();

    // Any thread. True when the loss came before any handler was there to
    // hear it: `handler` stays with the caller, to be posted now. Otherwise
    // it is kept, or dropped (after a cancel, or once the notice was
    // posted, or when it is empty and replaces the one kept).
    bool set_disconnect_handler(lumo_event_handler_t& handler, const std::atomic<bool>& cancelled);
    // Any thread. Ignored after a cancel.
    void set_message_handler(lumo_handler_t handler, const std::atomic<bool>& cancelled);

    // The loop, at the loss: the notice is owed from now on; the handler to
    // post it to, taken out, when one is set and no cancel came.
    lumo_event_handler_t take_loss_notice(const std::atomic<bool>& cancelled);
    // Any thread, at the cancel: drops both handlers, freed before this
    // returns (outside the mutex).
    void drop_handlers();

    // The loop: the message handler in force, taken again into `handler`
    // only when it changed since `seen` (which is updated) or none is held.
    void refresh_message_handler(std::shared_ptr<lumo_handler_t>& handler, uint32_t& seen);

private:
    // The disconnect notice: owed once the connection is lost, posted once
    // a handler is there to hear it.
    enum class loss_notice : uint8_t { none, owed, posted };

    std::mutex mutex_;
    lumo_object* handle_ = nullptr;
    lumo_event_handler_t disconnect_handler_;
    std::shared_ptr<lumo_handler_t> message_handler_;
    // Bumped (under the mutex) whenever message_handler_ changes, so that
    // the loop need not take the mutex for every message.
    std::atomic<uint32_t> message_handler_changes_{0};
    loss_notice notice_ = loss_notice::none;
};

}  // namespace lumo::service
