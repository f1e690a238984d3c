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

// What the directory check does when the directory is missing: a listener
// makes it (mode 0700); a client creates nothing, since nobody can be
// listening in a directory that does not exist.
enum class missing_directory { create, leave };

// Makes sure `dir` is a directory (not a symlink) owned by `owner` with no
// permission for group or others, creating it with mode 0700 when missing
// and `missing` says so. `why` says what is wrong ("does not exist" for a
// missing directory left alone).
bool service_dir_safe(const std::string& dir, uid_t owner, std::string* why,
                      missing_directory missing = missing_directory::create);

// The socket path for `name` in the configured service directory after both
// checks above (and the length check) pass, the directory made if missing.
// False with a log line saying why otherwise. `purpose` ("connect to",
// "listen as") goes into that line. For listeners.
bool socket_path_for_service(const char* name, const char* purpose, std::string& path);

enum class client_path { ready, no_directory, refused };
// The same for a client, which creates nothing: `no_directory`, without a log
// line, when the service directory does not exist (so nobody listens under
// any name); `refused`, with the log line, when a check fails.
client_path socket_path_for_client(const char* name, std::string& path);

// <service dir>/<name> as the settings resolve it, without looking at the
// disk: empty when the name is not allowed or the path does not fit a socket
// address.
std::string socket_path_named(const char* name);

}  // namespace lumo::service
