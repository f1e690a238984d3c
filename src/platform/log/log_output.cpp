// SPDX-License-Identifier: Apache-2.0
#include "log/log_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

void report_unopenable(const char* variable, const char* path, int error) {
    std::string line;
    append_line_prefix(line, {lumo_log_sink::lumo, true, 0, "", ""});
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

void write_line(lumo_log_sink sink, std::string_view line) {
    const int fd = destination(sink);
    std::lock_guard<std::mutex> guard(output_lock());
    write_all(fd, line);
}

}  // namespace lumo::log_detail
