// SPDX-License-Identifier: Apache-2.0
// Service names, the service directory and socket paths.
#include "service/service_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/platform_log.h"
#include "lumo/lumo_settings.h"
#include "service/connect_failure.h"

namespace lumo::service {

namespace {

bool name_char_allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

const char* const kDoesNotExist = "does not exist";
// A directory to create whose parent is missing too (mkdir's ENOENT).
const char* const kParentDoesNotExist = "does not exist, nor does its parent directory";

// Returns false so that a check can store its reason and leave in one statement; a null `why` just
// drops the text.
bool fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
}

// A refused name goes into a log line: keep it printable and short there.
std::string printable_name(const char* name) {
    std::string out;
    if (name == nullptr) return out;
    for (const char* p = name; *p != '\0' && out.size() < 120; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

// One pass over the bytes, with label_empty telling whether the current label has a character yet.
// In "a..b" the 'a' clears it, the first dot sets it again and the second dot is refused.
bool service_name_valid(const char* name, std::string* why) {
    if (name == nullptr) return fail(why, "no name");
    size_t length = 0;
    // True before the first byte, so that a leading dot is refused like a doubled one.
    bool label_empty = true;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        // `length` counts the bytes already accepted, so a name of 100 passes and the 101st byte
        // ends the scan, however long the rest is.
        if (length >= kMaxServiceNameLength) return fail(why, "longer than " + std::to_string(kMaxServiceNameLength));
        if (*p == '.') {
            if (label_empty) return fail(why, "empty label");
            label_empty = true;
        } else if (name_char_allowed(*p)) {
            label_empty = false;
        } else {
            return fail(why, "character other than letters, digits, '.', '_' and '-'");
        }
    }
    // Tested before label_empty, which is also true for an empty name and would give the less
    // exact reason.
    if (length == 0) return fail(why, "empty");
    // Still set after the loop only when the name ended in a dot.
    if (label_empty) return fail(why, "empty label");
    return true;
}

// Opens the directory once and judges it through that descriptor, so that the type, owner and mode
// all belong to the same directory even if the path is renamed or replaced meanwhile. A directory
// that was already there gets the same checks as a new one, but its mode is never changed, only
// refused.
bool service_dir_safe(const std::string& dir, uid_t owner, std::string* why, missing_directory missing) {
    if (dir.empty() || dir[0] != '/') return fail(why, "not an absolute path");
    bool created = false;
    if (missing == missing_directory::create) {
        if (::mkdir(dir.c_str(), 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            // A missing parent is a missing directory, not an unsafe one.
            if (errno == ENOENT) return fail(why, kParentDoesNotExist);
            return fail(why, std::string("cannot create it: ") + std::strerror(errno));
        }
    }
    // O_NOFOLLOW: a symlink in its place is refused rather than followed, so
    // the checks below are about the directory itself.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the strings below may change errno.
        const int error = errno;
        if (error == ENOENT) return fail(why, kDoesNotExist);
        // A symlink in the last component can give either error when O_NOFOLLOW and O_DIRECTORY
        // are combined, hence the shared text.
        return fail(why, error == ELOOP || error == ENOTDIR ? std::string("not a directory (or a symlink)")
                                                            : std::string("cannot open it: ") + std::strerror(error));
    }
    // A umask may have taken bits from the mode we asked for.
    if (created) (void)::fchmod(fd, 0700);
    struct stat st {};
    const bool stat_ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    // Tested after the close, so that no return from here on leaks the descriptor.
    if (!stat_ok) return fail(why, "cannot stat it");
    if (!S_ISDIR(st.st_mode)) return fail(why, "not a directory");
    if (st.st_uid != owner) {
        return fail(why, "owned by uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) + ", not " +
                             std::to_string(static_cast<unsigned long>(owner)));
    }
    // Any single bit for group or others is enough: 0700 & 077 is 0 and passes, 0750 & 077 is 050
    // and is refused.
    if ((st.st_mode & 077) != 0) return fail(why, "open to group or others");
    return true;
}

namespace {

// A directory given with or without its final slash yields the same path: "/run/x" and "/run/x/"
// both make "/run/x/name".
std::string join_socket_path(const std::string& dir, const char* name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path += name;
}

// The name first, then the directory, then the length, each refusal with
// its log line; a missing directory left alone is no refusal, and no line.
client_path checked_socket_path(const char* name, const char* purpose, missing_directory missing, std::string& path) {
    // Only a client's refusals are its connection attempt's cause.
    const bool client = missing == missing_directory::leave;
    std::string why;
    if (!service_name_valid(name, &why)) {
        // The name has just failed its check, so it goes through printable_name here; the later
        // messages use it as it is, since by then it holds only allowed characters.
        lumo_log_warning("cannot %s service \"%s\": the name is not allowed (%s)", purpose,
                         printable_name(name), why);
        if (client) {
            note_connect_failure(lumo_connect_failure::name_not_allowed,
                                 "the service name \"" + printable_name(name) + "\" is not allowed (" + why + ")");
        }
        return client_path::refused;
    }
    const std::string& dir = lumo_settings_get().service_dir;
    if (!service_dir_safe(dir, ::geteuid(), &why, missing)) {
        // Compared by content with the text service_dir_safe stored, so both sides must keep using
        // the same constant. The failure is still noted for the client, though nothing is logged.
        if (client && why == kDoesNotExist) {
            note_connect_failure(lumo_connect_failure::no_socket, "no socket at " + join_socket_path(dir, name) +
                                                                      " (the service directory " + dir +
                                                                      " does not exist)");
            return client_path::no_directory;
        }
        // Only a listener gets here with either text: mkdir found no parent, or the directory
        // vanished between mkdir and open.
        if (why == kDoesNotExist || why == kParentDoesNotExist) {
            lumo_log_warning("cannot %s service %s: the service directory %s %s", purpose, name, dir, why);
        } else {
            lumo_log_warning("cannot %s service %s: the service directory %s is unsafe (%s)", purpose, name, dir,
                             why);
        }
        if (client) {
            note_connect_failure(lumo_connect_failure::unsafe_directory,
                                 "the service directory " + dir + " is unsafe: " + why);
        }
        return client_path::refused;
    }
    std::string candidate = join_socket_path(dir, name);
    // The directory counts too: a 100-byte name fits after a 6-byte directory (6 + 1 + 100 = 107),
    // but not after a 7-byte one.
    if (candidate.size() > kMaxSocketPathLength) {
        lumo_log_warning("cannot %s service %s: the socket path %s is longer than %d bytes", purpose, name,
                         candidate, static_cast<int>(kMaxSocketPathLength));
        if (client) {
            note_connect_failure(lumo_connect_failure::name_not_allowed,
                                 "the socket path " + candidate + " is longer than " +
                                     std::to_string(kMaxSocketPathLength) + " bytes");
        }
        return client_path::refused;
    }
    // The caller's string is written only here, so any other result leaves it as it was.
    path = std::move(candidate);
    return client_path::ready;
}

}  // namespace

// Passing `create` also keeps a listener's refusals out of the noted connect failures, and
// no_directory cannot come back, so one bool is enough.
bool socket_path_for_service(const char* name, const char* purpose, std::string& path) {
    return checked_socket_path(name, purpose, missing_directory::create, path) == client_path::ready;
}

client_path socket_path_for_client(const char* name, std::string& path) {
    return checked_socket_path(name, "connect to", missing_directory::leave, path);
}

std::string socket_path_named(const char* name) {
    // Also turns away a null name, before it could reach the join.
    if (!service_name_valid(name, nullptr)) return std::string();
    std::string path = join_socket_path(lumo_settings_get().service_dir, name);
    return path.size() > kMaxSocketPathLength ? std::string() : path;
}

}  // namespace lumo::service

// The caller owns the result, which comes from malloc and so is released with free. Null means a
// refused name, a path that does not fit, or no memory.
char* lumo_copy_service_socket_path(const char* service_name) {
    const std::string path = lumo::service::socket_path_named(service_name);
    if (path.empty()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    // The extra byte copies the terminating NUL that c_str() guarantees.
    if (copy != nullptr) std::memcpy(copy, path.c_str(), path.size() + 1);
    return copy;
}
