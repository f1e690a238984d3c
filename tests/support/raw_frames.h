// SPDX-License-Identifier: Apache-2.0
// Hand-made frames for tests: the well-formed hello, and the hostile byte
// sequences a misbehaving peer might send. Written by hand (raw_client.h),
// not with the platform's own frame writer, so that a fault there cannot
// hide in what the tests send.
#pragma once

#include <string>
#include <vector>

namespace raw_frames {

std::string hello();

// `count` well-formed requests {"command": "ping"} that want a reply, with
// serials from 1; or of `command`.
std::string requests(int count, const std::string& command = "ping");

// The names of the hostile sequences that hostile(name) knows.
const std::vector<std::string>& hostile_names();
// The bytes a hostile peer sends for `name`; empty for an unknown name.
// When `close_after` is set, the peer closes its end right after writing.
std::string hostile(const std::string& name, bool* close_after);

}  // namespace raw_frames
