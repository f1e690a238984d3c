// SPDX-License-Identifier: Apache-2.0
// The message service's settings, from the environment.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "log/platform_log.h"
#include "lumo/lumo_settings.h"
#include "queue/worker_queues.h"

namespace {

constexpr size_t kDefaultMaxFrameBytes = size_t{4} << 20;
constexpr size_t kDefaultMaxQueuedBytes = size_t{16} << 20;
constexpr uint32_t kDefaultMaxDepth = 64;
constexpr uint64_t kDefaultFirstFrameTimeoutMs = 5000;
// No deadline for a frame begun: the sending side writes the rest of a
// frame only while its queue runs, and a caller may be busy for any time
// between two turns of it (a request is never timed out for that). What a
// stalled peer holds is bounded otherwise: its place by the client cap
// (incomplete clients make room first) and its bytes by the memory budget.
constexpr uint64_t kDefaultPartialFrameTimeoutMs = 0;
constexpr uint64_t kDefaultMaxClients = 4096;
// What a serving process holds for all its peers together: four
// connections' worth of unsent bytes at their own bound, so that one slow
// reader or one large burst never meets it, and a quarter of the 256 MB
// that a desktop session's agent may reach at its peak. The rest covers
// what the count does not see: the allocator's slack, a buffer's doubling
// on its way, connections told to close and not gone yet, each
// connection's own few kilobytes.
constexpr uint64_t kDefaultMemoryBudgetBytes = uint64_t{64} << 20;
// More than a 32-bit process can hold, and than a desktop agent should.
constexpr uint64_t kLargestMemoryBudgetBytes = uint64_t{1} << 32;
// More clients than a process could ever hold descriptors for.
constexpr uint64_t kLargestMaxClients = uint64_t{1} << 20;
// Loops past a handful only add threads that contend for the same clients.
constexpr uint32_t kMostDefaultListenerThreads = 4;

uint32_t default_listener_threads() {
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) return 1;
    return processors < kMostDefaultListenerThreads ? processors : kMostDefaultListenerThreads;
}
// A frame's length field is 32 bits; beyond 1 GiB a "limit" protects nothing
// on a 32-bit process anyway.
constexpr uint64_t kLargestByteLimit = uint64_t{1} << 30;
// Deeper nesting than this would let a message exhaust the decoder's stack.
constexpr uint64_t kLargestDepth = 1024;
// About 24 days: long enough for any real wait, small enough for any clock.
constexpr uint64_t kLargestTimeoutMs = uint64_t{1} << 31;

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// A plain decimal number in [minimum, maximum], or `fallback` with a log
// line when the variable holds anything else.
uint64_t number_env(const char* name, uint64_t fallback, uint64_t minimum, uint64_t maximum) {
    const char* text = non_empty_env(name);
    if (text == nullptr) return fallback;
    uint64_t value = 0;
    bool ok = true;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > maximum) {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (!ok || value < minimum || value > maximum) {
        lumo_log_warning("ignoring %s=%s (expected a number from %lld to %lld)", name, text,
                         static_cast<long long>(minimum), static_cast<long long>(maximum));
        return fallback;
    }
    return value;
}

std::string resolve_service_dir() {
    if (const char* dir = non_empty_env("LUMO_SERVICE_DIR")) return dir;
    if (const char* dir = non_empty_env("XDG_RUNTIME_DIR")) return dir;
    const char* tmp = non_empty_env("TMPDIR");
    std::string dir = tmp != nullptr ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != "/") dir += '/';
    return dir + "lumo-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

void read_environment(lumo_settings& out) {
    out.service_dir = resolve_service_dir();
    out.max_frame_bytes =
        static_cast<size_t>(number_env("LUMO_MAX_FRAME_BYTES", kDefaultMaxFrameBytes, 1, kLargestByteLimit));
    out.max_queued_bytes =
        static_cast<size_t>(number_env("LUMO_MAX_QUEUED_BYTES", kDefaultMaxQueuedBytes, 1, kLargestByteLimit));
    out.max_depth = static_cast<uint32_t>(number_env("LUMO_MAX_DEPTH", kDefaultMaxDepth, 1, kLargestDepth));
    out.reply_timeout_ms = number_env("LUMO_REPLY_TIMEOUT_MS", 0, 0, kLargestTimeoutMs);
    out.first_frame_timeout_ms =
        number_env("LUMO_FIRST_FRAME_TIMEOUT_MS", kDefaultFirstFrameTimeoutMs, 0, kLargestTimeoutMs);
    out.partial_frame_timeout_ms =
        number_env("LUMO_PARTIAL_FRAME_TIMEOUT_MS", kDefaultPartialFrameTimeoutMs, 0, kLargestTimeoutMs);
    out.max_clients = static_cast<size_t>(number_env("LUMO_MAX_CLIENTS", kDefaultMaxClients, 1, kLargestMaxClients));
    out.memory_budget_bytes =
        number_env("LUMO_MEMORY_BUDGET_BYTES", kDefaultMemoryBudgetBytes, 1, kLargestMemoryBudgetBytes);
    out.listener_threads = static_cast<uint32_t>(
        number_env("LUMO_LISTENER_THREADS", default_listener_threads(), 1, lumo::queue::kMostWorkerQueues));
}

lumo_settings& settings_storage() {
    static lumo_settings settings{};
    return settings;
}

}  // namespace

const lumo_settings& lumo_settings_get(void) {
    static std::once_flag read_once;
    std::call_once(read_once, [] { read_environment(settings_storage()); });
    return settings_storage();
}

void lumo_settings_reload(void) {
    (void)lumo_settings_get();
    read_environment(settings_storage());
}
