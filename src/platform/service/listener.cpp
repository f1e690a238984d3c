// SPDX-License-Identifier: Apache-2.0
// The serving side's calls: listening under a service name or on a socket
// handed over by socket activation, and the listener's end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/platform_log.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_settings.h"
#include "queue/on_queue_thread.h"
#include "queue/queue_internal.h"
#include "queue/worker_queues.h"
#include "service/listener_state.h"
#include "service/owned_fd.h"
#include "service/service_path.h"
#include "service/unix_socket.h"

// What the opaque handle points to. The state is shared because timers, the socket watch and tasks
// posted to client loops hold references of their own, so it can outlive this struct.
struct lumo_listener {
    std::shared_ptr<lumo::service::listener_state> state;
    double flush_seconds = 0;
};

namespace lumo::service {

namespace {

// The loops `options` asks for: {queue} for one loop, else worker loops.
std::vector<client_loop> client_loops_for(lumo_queue_t queue, const lumo_listener_options& options) {
    const uint32_t loops = options.loops != 0 ? options.loops : lumo_settings_get().listener_threads;
    std::vector<client_loop> queues;
    if (loops <= 1) return {client_loop{queue, 0}};
    for (uint32_t i = 0; i < loops && i < lumo::queue::kMostWorkerQueues; ++i) {
        queues.push_back(client_loop{lumo::queue::worker_queue(i), 0});
    }
    return queues;
}

// The last step of both ways to create a listener. It owns `fd` and `created` from here on: when
// the descriptor cannot be made non-blocking, it closes the socket and removes the file it was
// bound to, so a failed call leaves nothing behind.
lumo_listener_t make_listener(lumo_queue_t queue, owned_fd fd, const lumo_client_handler_t& on_client,
                              std::string label, std::unique_ptr<created_socket_file> created,
                              const lumo_listener_options& options) {
    if (queue == nullptr) queue = lumo_get_main_queue();
    // Accepting runs until "would block": it must never wait in a call.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // F_SETFL is called only when the flag is missing, and it passes the old flags along, since
    // the call replaces the whole set.
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)) {
        lumo_log_warning("cannot listen as %s: %s", label, std::strerror(errno));
        fd.reset();
        if (created) ::unlink(created->path.c_str());
        return nullptr;
    }
    auto listener = std::make_unique<lumo_listener>();
    listener->flush_seconds = options.flush_seconds;
    // A budget given in the options is shared with whoever else holds it; otherwise this listener
    // gets one of its own, sized by the settings.
    std::shared_ptr<memory_budget> budget = options.memory_budget != nullptr
                                                ? options.memory_budget->state
                                                : std::make_shared<memory_budget>(lumo_settings_get().memory_budget_bytes);
    listener->state = std::make_shared<listener_state>(queue, std::move(fd), on_client, std::move(label),
                                                       std::move(created), client_loops_for(queue, options),
                                                       std::move(budget));
    // Called after the constructor because start() uses shared_from_this(), which needs a
    // shared_ptr that already owns the state.
    listener->state->start();
    return listener.release();
}

// LISTEN_PID and LISTEN_FDS as socket activation sets them: for this
// process, with at least one descriptor. The variables are removed so that
// children do not take the socket for theirs.
bool activation_offered() {
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* fds_text = std::getenv("LISTEN_FDS");
    if (pid_text == nullptr || fds_text == nullptr) return false;
    char* end = nullptr;
    // strtoll() reports overflow only through errno and never clears it, so it is zeroed before
    // each call. The `end` checks refuse empty text and trailing characters: "12x" stops at the x
    // and fails.
    errno = 0;
    const long long pid = std::strtoll(pid_text, &end, 10);
    const bool pid_ok = errno == 0 && end != pid_text && *end == '\0' && pid == static_cast<long long>(::getpid());
    // Variables meant for another process are left as they are; they are removed only once the pid
    // matches, even if the descriptor count then proves bad.
    if (!pid_ok) return false;
    errno = 0;
    const long long fds = std::strtoll(fds_text, &end, 10);
    const bool fds_ok = errno == 0 && end != fds_text && *end == '\0' && fds >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return fds_ok;
}

// The label for an activated listener. A socket without a name returns a length that ends before
// sun_path, and an abstract one starts with a zero byte; both get the fixed text instead of a
// path.
std::string bound_path(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
        return "an activated socket";
    }
    // A path may fill sun_path to its last byte with no terminator, so the length is bounded by
    // the array.
    return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}

}  // namespace

}  // namespace lumo::service

using namespace lumo::service;

lumo_listener_t lumo_listener_create(const char* service_name, lumo_queue_t queue,
                                     const lumo_client_handler_t& on_client, const lumo_listener_options& options) {
    std::string path;
    if (!socket_path_for_service(service_name, "listen as", path)) return nullptr;
    owned_fd fd;
    std::string why;
    if (!listen_at_path(path, fd, why)) {
        lumo_log_warning("cannot listen as service %s at %s: %s", service_name, path, why);
        return nullptr;
    }
    auto created = std::make_unique<created_socket_file>();
    created->path = path;
    // Remembers which file was bound, not just its path: close() compares device and inode before
    // it unlinks, so a socket file that has since replaced this one stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        created->device = st.st_dev;
        created->inode = st.st_ino;
    }
    return make_listener(queue, std::move(fd), on_client, service_name, std::move(created), options);
}

lumo_listener_t lumo_listener_create_activated(lumo_queue_t queue, const lumo_client_handler_t& on_client,
                                               const lumo_listener_options& options) {
    // The variables are gone after the first successful look, so a second call in the same process
    // returns null here.
    if (!activation_offered()) return nullptr;
    // The first handed-over descriptor is always 3.
    constexpr int kFirstActivatedFd = 3;
    std::string why;
    if (!is_listening_unix_stream(kFirstActivatedFd, why)) {
        lumo_log_warning("the activated socket (fd 3) is unusable: %s", why);
        return nullptr;
    }
    const int flags = ::fcntl(kFirstActivatedFd, F_GETFD);
    // Keeps the listening socket from leaking into programs this process executes later. A failure
    // is not fatal, since listening works without the flag.
    if (flags >= 0) (void)::fcntl(kFirstActivatedFd, F_SETFD, flags | FD_CLOEXEC);
    return make_listener(queue, owned_fd(kFirstActivatedFd), on_client, bound_path(kFirstActivatedFd), nullptr,
                         options);
}

// Raises the soft limit to the hard one and returns the limit in force afterwards: the old one
// when raising failed, 0 when it cannot be read at all. With a soft limit of 1024 and a hard one
// of 4096 it returns 4096.
size_t lumo_raise_descriptor_limit(void) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            lumo_log_warning("cannot raise the descriptor limit from %lld to %lld: %s",
                             static_cast<long long>(limit.rlim_cur), static_cast<long long>(limit.rlim_max),
                             std::strerror(errno));
        }
    }
    // Where size_t is narrower than rlim_t, a larger limit would be cut to its low bits; it is
    // capped at SIZE_MAX instead.
    constexpr rlim_t kLargest = static_cast<rlim_t>(SIZE_MAX);
    return static_cast<size_t>(limit.rlim_cur < kLargest ? limit.rlim_cur : kLargest);
}

size_t lumo_listener_get_client_count(lumo_listener_t listener) {
    return listener != nullptr ? listener->state->client_count() : 0;
}

lumo_listener_counts lumo_listener_get_counts(lumo_listener_t listener) {
    return listener != nullptr ? listener->state->counts() : lumo_listener_counts{};
}

// Runs on the listener's queue thread and blocks it for up to flush_seconds while clients on
// worker loops send what they still hold. Null is accepted. `owned` frees the struct at the end,
// while tasks already posted keep the state alive through their own references.
void lumo_listener_destroy(lumo_listener_t listener) {
    std::unique_ptr<lumo_listener> owned(listener);
    if (!owned) return;
    LUMO_ASSERT_ON_QUEUE_THREAD(owned->state->queue());
    owned->state->close();
    owned->state->wait_for_flushed_clients(owned->flush_seconds);
}
