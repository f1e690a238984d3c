// SPDX-License-Identifier: Apache-2.0
// Whole-file reads and writes for tests.
#pragma once

#include <string>

namespace velk::test {

// The whole file ("" when it is missing).
std::string read_file(const std::string& path);
// Replaces the file at once (written beside it and renamed), so that a
// process reading it meanwhile never sees half of it. Fails the calling
// test when the rename fails.
void write_file(const std::string& path, const std::string& text);

}  // namespace velk::test
