// SPDX-License-Identifier: Apache-2.0
// A file descriptor with one owner: closed when the owner goes, handed on by
// moving, given away with release(). Every early return of a function that
// opened one then closes it without a hand-written ::close on each path.
#pragma once

#include <unistd.h>

#include <utility>

namespace lumo::service {

class owned_fd {
public:
    owned_fd() = default;
    // Takes `fd` over; -1 owns nothing.
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd() { reset(); }

    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor to the caller, who now closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is owned now and takes `fd` instead.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        // A close that fails (EINTR included) has still released the
        // descriptor on Linux: retrying could close someone else's.
        if (old >= 0) (void)::close(old);
    }

private:
    int fd_ = -1;
};

}  // namespace lumo::service
