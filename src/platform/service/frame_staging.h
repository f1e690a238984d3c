// SPDX-License-Identifier: Apache-2.0
// Frames encoded off a connection's loop, waiting for the loop to take them:
// the one place where the threads that send on a connection meet its loop.
//
// A sender copies its frame in under a small mutex; the loop takes every
// frame staged so far in one swap. The sender that finds the staging empty
// posts the one drain that takes them, so that sends from other threads
// between two turns cost one turn and leave in one write. Two lists and
// two buffers trade places at each drain, so that a steady stream of sends
// reuses their memory and makes no heap call.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "service/memory_budget.h"
#include "service/outgoing_frame.h"

namespace lumo::service {

class frame_staging {
public:
    // Counts what the buffers hold into `account` from now on (a listener's
    // client counts into its budget). Before any frame is staged; null:
    // counted nowhere. The account must outlive the staging.
    void count_into(memory_account* account) { account_ = account; }

    // Any thread. Copies `size` body bytes in behind room for their frame
    // header (which the loop writes) and takes `what`, unless the staged
    // bytes would pass `max_bytes`: then it returns false and `what` stays
    // with the caller. A busy loop takes nothing, so the staged bytes count
    // against the connection's unsent-bytes bound, or a sending thread could
    // fill memory while the loop is away. `first`: nothing was staged, so
    // the caller posts the drain.
    bool stage(const char* body, size_t size, size_t max_bytes, outgoing_frame& what, bool& first);

    // Loop only. Takes every frame staged so far and calls
    // `send(frame, size, what)` for each, oldest first; `frame` is `size`
    // bytes, the header's room first. A fail_all() from inside `send` ends
    // the drain after that frame. A drain buffer grown past `kept_bytes`
    // is given back once done.
    template <class F>
    void drain(size_t kept_bytes, F&& send);

    // Loop only. Calls `fail(what)` for every frame not sent yet: first
    // those of a drain under way that it has not reached (they were staged
    // before any still staged), then those still staged.
    template <class F>
    void fail_all(F&& fail);

private:
    // A frame's bytes are the next `size` of its buffer.
    struct staged_frame {
        size_t size = 0;
        outgoing_frame what;
    };

    std::mutex mutex_;
    std::vector<staged_frame> staged_;
    size_t staged_bytes_ = 0;  // bytes in staged_, bounded by stage()'s max_bytes
    // The bytes of staged_'s frames, one after another.
    std::string staged_buffer_;
    std::vector<staged_frame> draining_;  // loop only; kept for its capacity
    size_t draining_next_ = 0;            // the next of draining_ to send
    std::string draining_buffer_;         // loop only

    // What each buffer held when last counted into account_: the staging
    // side under the mutex, the draining side by the loop; the two trade
    // places with their buffers, so a drain moves nothing.
    memory_account* account_ = nullptr;
    size_t staged_counted_ = 0;    // guarded by mutex_
    size_t draining_counted_ = 0;  // loop only (traded under mutex_)
};

template <class F>
void frame_staging::drain(size_t kept_bytes, F&& send) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        draining_.swap(staged_);
        draining_buffer_.swap(staged_buffer_);
        std::swap(draining_counted_, staged_counted_);
        staged_bytes_ = 0;
    }
    // By index: a fail_all() met on the way answers the frames not yet
    // taken and shortens the list.
    size_t offset = 0;
    for (draining_next_ = 0; draining_next_ < draining_.size();) {
        staged_frame& frame = draining_[draining_next_++];
        send(draining_buffer_.data() + offset, frame.size, frame.what);
        offset += frame.size;
    }
    draining_.clear();
    draining_next_ = 0;
    draining_buffer_.clear();
    if (draining_buffer_.capacity() > kept_bytes) std::string().swap(draining_buffer_);
    if (account_ != nullptr) count_string(*account_, draining_buffer_, draining_counted_);
}

template <class F>
void frame_staging::fail_all(F&& fail) {
    for (size_t i = draining_next_; i < draining_.size(); ++i) fail(draining_[i].what);
    if (draining_next_ < draining_.size()) draining_.resize(draining_next_);
    std::vector<staged_frame> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed.swap(staged_);
        staged_bytes_ = 0;
    }
    for (staged_frame& frame : failed) fail(frame.what);
}

}  // namespace lumo::service
