// SPDX-License-Identifier: Apache-2.0
// Where a service's socket lives, and whether it is safe to use.
//
// A service name maps to <service dir>/<name>. Both halves are checked so
// that no name can point a socket anywhere else and no other user can plant
// or watch our sockets.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumo::service {

// Longest path a Unix-domain socket address holds, without its NUL.
constexpr size_t kMaxSocketPathLength = 107;
// Longest service name accepted whatever the directory: names are
// identifiers, not data.
constexpr size_t kMaxServiceNameLength = 100;

// A plain dotted name: labels of [A-Za-z0-9_-] separated by single dots, no
// empty label (so no leading, trailing or doubled dot), at most
// kMaxServiceNameLength bytes. `why` says what is wrong.
bool service_name_valid(const char* name, std::string* why);

// Makes sure `dir` is a directory (not a symlink) owned by `owner` with no
// permission for group or others, creating it with mode 0700 when missing.
bool service_dir_safe(const std::string& dir, uid_t owner, std::string* why);

// The socket path for `name` in the configured service directory after both
// checks above (and the length check) pass. False with a log line saying why
// otherwise. `purpose` ("connect to", "listen as") goes into that line.
bool socket_path_for_service(const char* name, const char* purpose, std::string& path);

}  // namespace lumo::service
