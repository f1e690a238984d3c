// SPDX-License-Identifier: Apache-2.0
// The shared center and the reference count of centers.
#include <mutex>

#include "VelkMessageServices/VelkMessageServicesCenter.h"

VelkMessageServicesCenter* VelkMessageServicesCenter::sharedInstance() {
    // Created once, under the once-only initialiser, and held by a plain
    // pointer so that nothing ever destroys it, not even at process exit (a
    // connection it holds then is left as it is). Concurrent first callers
    // wait for the creation and all get the same center. Creating it connects
    // to nothing and logs nothing.
    static std::once_flag created;
    static VelkMessageServicesCenter* shared = nullptr;
    std::call_once(created, [] { shared = init(); });
    return shared;
}

VelkMessageServicesCenter* VelkMessageServicesCenter::init() {
    // Centers are reference counted: this is the count's own allocation, and
    // release() is its matching free.
    return new VelkMessageServicesCenter();
}

VelkMessageServicesCenter* VelkMessageServicesCenter::retain() {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return this;
}

VelkMessageServicesCenter* VelkMessageServicesCenter::release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    return nullptr;
}
