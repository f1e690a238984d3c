// SPDX-License-Identifier: Apache-2.0
// Storage for process-wide log state that is never destroyed.
//
// Threads may still log while the process runs its static destructors (an
// event loop finishing, a detached worker); the gates, the capture and the
// output lock therefore outlive every static destructor.
#pragma once

#include <memory>
#include <new>

namespace lumo::log_detail {

template <class T>
class no_destroy {
public:
    no_destroy() { std::construct_at(reinterpret_cast<T*>(bytes_)); }
    no_destroy(const no_destroy&) = delete;
    no_destroy& operator=(const no_destroy&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(bytes_)); }

private:
    alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace lumo::log_detail
