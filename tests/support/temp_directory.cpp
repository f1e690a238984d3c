// SPDX-License-Identifier: Apache-2.0
#include "temp_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace velk::test {

// Makes a directory with mkdtemp, which fills in the X's of the pattern in place, and removes it
// with its contents on destruction; after a failure path_ stays empty and nothing is removed.
temp_directory::temp_directory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velk-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory " << pattern << ": " << std::strerror(errno);
        return;
    }
    path_ = pattern;
}

temp_directory::~temp_directory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace velk::test
