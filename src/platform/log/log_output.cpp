// SPDX-License-Identifier: Apache-2.0
#include "log/log_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "log/log_line.h"
#include "log/no_destroy.h"

namespace lumo::log_detail {

namespace {

// Readable and writable by the owner only: lines can carry message data.
constexpr mode_t log_file_mode = 0600;

std::mutex& output_lock() {
    static no_destroy<std::mutex> lock;
    return lock.get();
}

// A short write is carried on from where it stopped: if the kernel takes 60 of 100 bytes, the next
// pass offers the remaining 40. An interrupted call is retried; any other error drops the rest of
// the line.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

bool stderr_is_journal_stream() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    // The trailing %c catches leftovers: "8:1234" converts two items and passes, "8:1234x"
    // converts three and "8" only one, so both are refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat error_stat {};
    if (::fstat(STDERR_FILENO, &error_stat) != 0) return false;
    return static_cast<unsigned long long>(error_stat.st_dev) == device &&
           static_cast<unsigned long long>(error_stat.st_ino) == inode;
}

// Writes to standard error directly, not through write_line: this runs while destination() is
// still initialising a sink's descriptor, and for the lumo sink write_line would re-enter that
// same initialisation. The caller must not hold the output lock, which is taken here.
void report_unopenable(const char* variable, const char* path, int error) {
    std::string line;
    const line_fields fields{lumo_log_sink::lumo, true, 0, "", ""};
    if (stderr_is_journal()) {
        append_journal_prefix(line, fields);
    } else {
        append_line_prefix(line, fields);
    }
    line += "cannot open ";
    append_escaped(line, variable);
    line += '=';
    append_escaped(line, path);
    line += " (";
    line += std::strerror(error);
    line += "); writing to standard error instead\n";
    std::lock_guard<std::mutex> guard(output_lock());
    write_all(STDERR_FILENO, line);
}

int open_destination(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') return STDERR_FILENO;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, log_file_mode);
    if (fd < 0) {
        report_unopenable(variable, path, errno);
        return STDERR_FILENO;
    }
    return fd;
}

// Each descriptor stays open for the life of the process.
int destination(lumo_log_sink sink) {
    switch (sink) {
        // Each static sits in its own branch, so a sink's variable is read only when that sink is
        // first asked for; threads arriving meanwhile wait for the one opening it.
        case lumo_log_sink::pello: {
            static const int fd = open_destination("PELLO_LOG_FILE");
            return fd;
        }
        case lumo_log_sink::orv: {
            static const int fd = open_destination("ORV_LOG_FILE");
            return fd;
        }
        case lumo_log_sink::lumo: break;
    }
    static const int fd = open_destination("LUMO_LOG_FILE");
    return fd;
}

}  // namespace

bool stderr_is_journal() {
    static const bool journal = stderr_is_journal_stream();
    return journal;
}

// Asking can itself open the sink's file. A sink whose file failed to open counts as standard
// error here.
bool writes_to_journal(lumo_log_sink sink) { return destination(sink) == STDERR_FILENO && stderr_is_journal(); }

void write_line(lumo_log_sink sink, std::string_view line) {
    // Resolved before locking, because a failed open reports under the same non-recursive lock and
    // would deadlock.
    const int fd = destination(sink);
    std::lock_guard<std::mutex> guard(output_lock());
    write_all(fd, line);
}

}  // namespace lumo::log_detail

bool lumo_log_stderr_is_journal(void) { return lumo::log_detail::stderr_is_journal(); }
