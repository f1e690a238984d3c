// SPDX-License-Identifier: Apache-2.0
#include "test_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velk::test {

// Reads and writes whole files as raw bytes; a write goes to the path plus ".part", in an inner
// block whose end flushes and closes the stream before the rename.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << std::strerror(errno);
}

}  // namespace velk::test
