// SPDX-License-Identifier: Apache-2.0
#include "service_directory.h"

#include <cstdlib>

#include "lumo/lumo_settings.h"

namespace velk::test {

// Sets an environment variable for an object's lifetime and reloads the platform's settings after
// both the change and the restore, so they follow the environment. service_directory does this
// only when its temporary directory could be made.
scoped_env::scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_old_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
    lumo_settings_reload();
}

scoped_env::~scoped_env() {
    if (had_old_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
    lumo_settings_reload();
}

service_directory::service_directory() {
    if (directory_.ok()) setting_.emplace("LUMO_SERVICE_DIR", directory_.path());
}

}  // namespace velk::test
