// SPDX-License-Identifier: Apache-2.0
#include "service/handler_slots.h"

#include <utility>

#include "object/object_internal.h"

namespace lumo::service {

void handler_slots::attach_handle(lumo_object* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = handle;
}

// Because retain_handle() looks at the object under the same mutex, a retain already under way
// finishes before the pointer is cleared, and a later one finds null. A destructor that calls this
// can then go on to free the object.
void handler_slots::detach_handle() {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = nullptr;
}

lumo_ref handler_slots::retain_handle() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count that has already reached zero cannot be raised again, so try_retain() fails and the
    // caller gets an empty reference. On success adopt() takes over the reference just made and
    // adds no second one.
    if (handle_ != nullptr && lumo::detail::try_retain(handle_)) return lumo_ref::adopt(handle_);
    return lumo_ref();
}

bool handler_slots::set_disconnect_handler(lumo_event_handler_t& handler, const std::atomic<bool>& cancelled) {
    // Declared before the lock: what is dropped is freed after it.
    lumo_event_handler_t dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled.load(std::memory_order_acquire)) {
        dropped = std::move(handler);
    } else if (notice_ == loss_notice::owed && handler) {
        // Lost before anyone asked to hear of it: the notice is still owed.
        notice_ = loss_notice::posted;
        return true;
    } else if (notice_ != loss_notice::none) {
        // Reached when the notice was posted, or when it is owed but the handler is empty. In the
        // second case notice_ stays owed, so a later handler that is not empty still gets it.
        dropped = std::move(handler);
    } else {
        dropped = std::move(disconnect_handler_);
        disconnect_handler_ = std::move(handler);
    }
    return false;
}

void handler_slots::set_message_handler(lumo_handler_t handler, const std::atomic<bool>& cancelled) {
    // Both pointers outlive the lock below, so the old handler, or the new one after a cancel, is
    // destroyed once the mutex is free.
    std::shared_ptr<lumo_handler_t> replaced;
    std::shared_ptr<lumo_handler_t> next;
    if (handler) next = std::make_shared<lumo_handler_t>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled.load(std::memory_order_acquire)) return;
    replaced = std::move(message_handler_);
    message_handler_ = std::move(next);
    message_handler_changes_.fetch_add(1, std::memory_order_release);
}

lumo_event_handler_t handler_slots::take_loss_notice(const std::atomic<bool>& cancelled) {
    lumo_event_handler_t notice;
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded even when no handler is set: set_disconnect_handler() then returns true for the
    // first one that comes.
    notice_ = loss_notice::owed;
    if (disconnect_handler_ && !cancelled.load(std::memory_order_acquire)) {
        notice = std::move(disconnect_handler_);
        notice_ = loss_notice::posted;
    }
    return notice;
}

void handler_slots::drop_handlers() {
    lumo_event_handler_t disconnect;
    std::shared_ptr<lumo_handler_t> message;
    std::lock_guard<std::mutex> lock(mutex_);
    disconnect = std::move(disconnect_handler_);
    message = std::move(message_handler_);
    message_handler_changes_.fetch_add(1, std::memory_order_release);
}

void handler_slots::refresh_message_handler(std::shared_ptr<lumo_handler_t>& handler, uint32_t& seen) {
    const uint32_t current = message_handler_changes_.load(std::memory_order_acquire);
    if (handler && current == seen) return;
    std::lock_guard<std::mutex> lock(mutex_);
    handler = message_handler_;
    // Read again under the mutex, where the count cannot move, so `seen` matches the handler just
    // copied even if another change came after the first load.
    seen = message_handler_changes_.load(std::memory_order_relaxed);
}

}  // namespace lumo::service
