// SPDX-License-Identifier: Apache-2.0
// What the comparison benchmark reads from the kernel: CPU time and memory
// of a process by its id, and a clock shared by all processes.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velk::bench {

// User plus system CPU time of all threads of process `pid`, living and
// ended, in seconds: the process's CPU clock (clock_getcpuclockid), which
// the kernel keeps to the nanosecond, else /proc/PID/stat utime + stime,
// whose clock ticks (10 ms) are too coarse for a short phase; -1 when
// neither can be read.
double process_cpu_seconds(pid_t pid);
// The same for the calling process, to the microsecond (getrusage).
double own_cpu_seconds();
// Minor page faults of all threads of process `pid` so far (/proc/PID/stat
// minflt; pid 0 for the calling process); -1 when it cannot be read. A
// fault costs a kernel entry and a zeroed page: memory given back to the
// kernel and taken again shows here first.
long long minor_faults(pid_t pid);
// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); pid 0 for the
// calling process; -1 when missing.
long status_kb(pid_t pid, const char* field);
// The resident size of process `pid` (0: the calling process) in kB,
// counted page by page (/proc/PID/smaps_rollup "Rss"): exact, where
// /proc/PID/status's VmRSS and VmHWM come from counters that each CPU
// batches and can be off by hundreds of kB in a process with threads; -1
// when missing.
long exact_rss_kb(pid_t pid);
// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of the
// machine, so that one process can hand another a time.
int64_t monotonic_ns();

}  // namespace velk::bench
