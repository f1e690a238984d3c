// SPDX-License-Identifier: Apache-2.0
// A connection's write batch: one loop turn of ours (a read completion or a
// drain) batches its writes for as long as the guard lives. schedule_flush
// inside it only marks the flush, which the outermost batch does as it ends,
// still within the turn. Loop only.
#pragma once

#include "service/connection_core.h"

namespace lumo::service {

class connection_core::write_batch {
public:
    explicit write_batch(connection_core& core);
    ~write_batch();
    write_batch(const write_batch&) = delete;
    write_batch& operator=(const write_batch&) = delete;

private:
    connection_core& core_;
    const bool outermost_;
};

}  // namespace lumo::service
