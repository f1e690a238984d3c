// SPDX-License-Identifier: Apache-2.0
#include "service/frame_staging.h"

#include <cstring>
#include <utility>

namespace lumo::service {

bool frame_staging::stage(const char* body, size_t size, size_t max_bytes, outgoing_frame& what, bool& first) {
    const size_t frame_size = kFrameHeaderSize + size;
    std::lock_guard<std::mutex> lock(mutex_);
    if (staged_bytes_ + frame_size > max_bytes) return false;
    first = staged_.empty();
    // Nothing staged: whatever the buffer holds was failed already.
    if (first) staged_buffer_.clear();
    // One reservation for the frame; the loop writes its header.
    const size_t at = staged_buffer_.size();
    staged_buffer_.resize(at + frame_size);
    std::memcpy(staged_buffer_.data() + at + kFrameHeaderSize, body, size);
    staged_bytes_ += frame_size;
    // Made in the list: the frame's reply handler is moved once, here.
    // (Filled, not emplaced from its parts: clang before 16 cannot
    // initialise an aggregate from parentheses.)
    staged_frame& added = staged_.emplace_back();
    added.size = frame_size;
    added.what = std::move(what);
    if (account_ != nullptr) count_string(*account_, staged_buffer_, staged_counted_);
    return true;
}

}  // namespace lumo::service
