// SPDX-License-Identifier: Apache-2.0
// A private temporary directory for one test, so that test programs run in
// parallel without meeting.
#pragma once

#include <string>

namespace velk::test {

// A fresh directory (mkdtemp, mode 0700) under $TMPDIR, else /tmp; removed
// with what it holds when the object goes. Fails the calling test when it
// cannot be made (ok() is then false and path() empty).
class temp_directory {
public:
    temp_directory();
    ~temp_directory();
    temp_directory(const temp_directory&) = delete;
    temp_directory& operator=(const temp_directory&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // `name` inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace velk::test
