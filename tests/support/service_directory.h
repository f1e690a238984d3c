// SPDX-License-Identifier: Apache-2.0
// The message service's directory made private to one test, and other
// settings changed for a while.
#pragma once

#include <optional>
#include <string>

#include "temp_directory.h"

namespace velk::test {

// Sets an environment variable (and re-reads the platform's settings) for
// the object's lifetime; restores the old value, or its absence, afterwards.
class scoped_env {
public:
    scoped_env(const char* name, const std::string& value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    bool had_old_ = false;
    std::string old_;
};

// A fresh temporary directory made LUMO_SERVICE_DIR for this process and
// the processes it starts meanwhile; the old value is restored and the
// directory removed, with its sockets, when the object goes.
class service_directory {
public:
    service_directory();

    bool ok() const { return directory_.ok(); }
    const std::string& path() const { return directory_.path(); }
    // Where a service of this name has its socket.
    std::string socket_path(const std::string& service_name) const { return directory_.file(service_name); }

private:
    temp_directory directory_;
    std::optional<scoped_env> setting_;  // goes before the directory does
};

}  // namespace velk::test
