// SPDX-License-Identifier: Apache-2.0
#include "bench_measure.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velk::bench {

namespace {

std::string proc_file(pid_t pid, const char* name) {
    return pid == 0 ? std::string("/proc/self/") + name : "/proc/" + std::to_string(pid) + "/" + name;
}

// The kB figure of the line "FIELD:" of a /proc file.
long field_kb(const std::string& path, const char* field) {
    std::ifstream in(path);
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// /proc/PID/stat read from field `first` on (fields count from 1). They are
// counted from the last ')', the end of field 2, the command name, which may
// hold spaces. Empty when the file cannot be read.
std::istringstream stat_fields_from(pid_t pid, int first) {
    std::ifstream in(proc_file(pid, "stat"));
    std::string text;
    if (!std::getline(in, text)) return {};
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int i = 3; i < first && (fields >> skipped); ++i) {
    }
    return fields;
}

}  // namespace

double process_cpu_seconds(pid_t pid) {
    // The process's CPU clock: the scheduler's own sum, to the nanosecond.
    clockid_t clock{};
    timespec cpu{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &cpu) == 0) {
        return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    std::istringstream fields = stat_fields_from(pid, 14);
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long long minor_faults(pid_t pid) {
    long long faults = -1;
    std::istringstream fields = stat_fields_from(pid, 10);
    if (!(fields >> faults)) return -1;
    return faults;
}

long status_kb(pid_t pid, const char* field) { return field_kb(proc_file(pid, "status"), field); }

long exact_rss_kb(pid_t pid) { return field_kb(proc_file(pid, "smaps_rollup"), "Rss"); }

int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace velk::bench
