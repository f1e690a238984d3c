// SPDX-License-Identifier: Apache-2.0
// The main queue and the calls that run it.
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/local/stream_protocol.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "log/platform_log.h"
#include "lumo/lumo.h"
#include "lumo/lumo_main_queue.h"
#include "queue/queue_internal.h"

// The queue's descriptor watches asio's reactor for due timers too; that
// works only while asio keeps them in a timerfd inside the reactor's epoll
// set, as it does on Linux.
#if !defined(ASIO_HAS_TIMERFD) || !defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the main queue's descriptor needs asio's epoll reactor with a timerfd"
#endif

namespace lumo::queue {

void post_signal::arm(int eventfd) { eventfd_.store(eventfd, std::memory_order_release); }

void post_signal::raise() {
    const int fd = eventfd_.load(std::memory_order_acquire);
    if (fd < 0 || raised_.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which take() prevents.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void post_signal::take() {
    const int fd = eventfd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t count = 0;
    // Read first, then lower the flag: a raise between the two finds the
    // flag still up and skips its write, but its closure was queued before
    // that raise, so the look that follows this take() sees it.
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    raised_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace lumo::queue

namespace {

// Holds a value that is built on first use and never destroyed: the main
// queue must outlive every static object that might still post to it or own
// a socket on it while the process exits.
template <class T>
class never_destroyed {
public:
    never_destroyed() { ::new (static_cast<void*>(&value_)) T(); }
    ~never_destroyed() {}
    never_destroyed(const never_destroyed&) = delete;
    never_destroyed& operator=(const never_destroyed&) = delete;
    T& get() { return value_; }

private:
    union {
        T value_;
    };
};

lumo_queue& main_queue() {
    static never_destroyed<lumo_queue> queue;
    return queue.get();
}

// lumo_main_queue_stop stops the context; a later run must start it again.
void restart_if_stopped(asio::io_context& context) {
    if (context.stopped()) context.restart();
}

// A run that returns may leave closures behind that its own handlers
// posted (they raised nothing, being on the loop): an application loop
// watching the descriptor must still see them.
void after_run(lumo_queue& queue) {
    if (queue.posted.armed()) queue.posted.raise();
}

}  // namespace

lumo_queue_t lumo_get_main_queue(void) { return &main_queue(); }

void lumo_queue_async(lumo_queue_t queue, const std::function<void()>& work) {
    if (queue == nullptr || !work) return;
    lumo::queue::post(queue, work);
}

namespace {
// Set by lumo_main_queue_stop, taken by lumo_main_queue_run: a stop that
// comes just before run (a signal thread racing start-up) is not lost.
std::atomic<bool> stop_requested{false};
}  // namespace

void lumo_main_queue_run(void) {
    lumo::queue::note_runner(&main_queue());
    asio::io_context& context = main_queue().context;
    context.restart();
    // Checked after the restart: a stop between the two leaves the context
    // stopped, so run returns at once.
    if (!stop_requested.exchange(false)) context.run();
    stop_requested.store(false);
    after_run(main_queue());
}

bool lumo_main_queue_run_until(const std::function<bool()>& done, double timeout_seconds) {
    using clock = std::chrono::steady_clock;
    lumo::queue::note_runner(&main_queue());
    asio::io_context& context = main_queue().context;
    // Bounded so that a huge or infinite limit cannot overflow the clock.
    const double seconds = std::clamp(timeout_seconds, 0.0, 1.0e7);
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    bool result = false;
    for (;;) {
        if (done && done()) {
            result = true;
            break;
        }
        if (clock::now() >= deadline) break;
        restart_if_stopped(context);
        context.run_one_until(deadline);
    }
    after_run(main_queue());
    return result;
}

size_t lumo_main_queue_drain(void) {
    lumo::queue::note_runner(&main_queue());
    asio::io_context& context = main_queue().context;
    restart_if_stopped(context);
    const size_t ran = context.poll();
    after_run(main_queue());
    return ran;
}

void lumo_main_queue_stop(void) {
    stop_requested.store(true);
    main_queue().context.stop();
}

// ---------------------------------------------------------------------------
// The application's own loop
// ---------------------------------------------------------------------------

namespace {

// Handlers one dispatch runs at most before it gives the application's loop
// its turn back: large enough that a burst of replies goes in one call,
// small enough that a closure reposting itself cannot starve that loop.
constexpr size_t dispatch_batch = 256;

// Closes a descriptor when it goes, unless released.
class owned_fd {
public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whether /proc/self/fdinfo/<epoll_fd> lists an entry for descriptor
// `target` whose file has inode `inode`.
bool epoll_lists(int epoll_fd, int target, ino_t inode) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(epoll_fd);
    FILE* info = std::fopen(path.c_str(), "re");
    if (info == nullptr) return false;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
        int tfd = -1;
        unsigned long long ino = 0;
        const char* at = std::strstr(line, " ino:");
        if (std::sscanf(line, "tfd: %d", &tfd) == 1 && at != nullptr && std::sscanf(at, " ino:%llx", &ino) == 1) {
            found = tfd == target && ino == static_cast<unsigned long long>(inode);
        }
    }
    std::fclose(info);
    return found;
}

// Asio keeps the descriptor of its reactor (an epoll set) to itself, so it
// is found by what it holds: a socket of our own, handed to the context,
// goes into the reactor's set at once; the one epoll descriptor of this
// process whose entries name that socket (by number and inode, which no
// other file shares) is the reactor's. Also creates the reactor if nothing
// had yet. -1 with `why` set when there is none.
int find_reactor_fd(asio::io_context& context, std::string& why) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("socketpair: ") + std::strerror(errno);
        return -1;
    }
    owned_fd other(pair[1]);
    struct stat probe_stat {};
    if (::fstat(pair[0], &probe_stat) != 0) {
        why = std::string("fstat: ") + std::strerror(errno);
        ::close(pair[0]);
        return -1;
    }
    asio::local::stream_protocol::socket probe(context);
    std::error_code error;
    probe.assign(asio::local::stream_protocol(), pair[0], error);
    if (error) {
        why = "cannot hand a socket to the queue: " + error.message();
        ::close(pair[0]);
        return -1;
    }
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        why = std::string("/proc/self/fd: ") + std::strerror(errno);
        return -1;
    }
    int found = -1;
    int matches = 0;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, "anon_inode:[eventpoll]") != 0) continue;
        if (epoll_lists(static_cast<int>(fd), probe.native_handle(), probe_stat.st_ino)) {
            found = static_cast<int>(fd);
            ++matches;
        }
    }
    ::closedir(fds);
    if (matches != 1) {
        why = matches == 0 ? "the queue's reactor is not an epoll set listed in /proc/self/fdinfo"
                           : "more than one epoll set holds the probe socket";
        return -1;
    }
    return found;
}

// The descriptor handed to the application: an epoll set of our own that
// holds the reactor's epoll set (sockets and timers) and the eventfd that
// posts raise. Both level-triggered, so it reads as ready for as long as
// either has something.
int make_queue_fd(lumo_queue& queue) {
    std::string why;
    const int reactor = find_reactor_fd(queue.context, why);
    owned_fd outer(reactor < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC));
    owned_fd posted(outer.get() < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (reactor >= 0 && (outer.get() < 0 || posted.get() < 0)) why = std::string("epoll or eventfd: ") + std::strerror(errno);
    for (const int fd : {reactor, posted.get()}) {
        if (!why.empty()) break;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(outer.get(), EPOLL_CTL_ADD, fd, &event) != 0) why = std::string("epoll_ctl: ") + std::strerror(errno);
    }
    if (!why.empty()) {
        lumo_log_warning("main queue: no descriptor for the application's loop: %s", why.c_str());
        return -1;
    }
    queue.posted.arm(posted.release());
    // Whatever was posted before now is work too.
    queue.posted.raise();
    return outer.release();
}

}  // namespace

int lumo_main_queue_get_fd(void) {
    static const int fd = make_queue_fd(main_queue());
    return fd;
}

size_t lumo_main_queue_dispatch(void) {
    lumo_queue& queue = main_queue();
    // From inside a closure of the queue: refused, like a nested run.
    if (lumo::queue::on_loop_thread(&queue)) return 0;
    lumo::queue::note_runner(&queue);
    queue.posted.take();
    restart_if_stopped(queue.context);
    size_t ran = 0;
    // poll_one also polls the reactor (without waiting) whenever its turn
    // comes, so sockets and timers that became ready count as ready work.
    while (ran < dispatch_batch && queue.context.poll_one() > 0) ++ran;
    // Stopped by the bound, not by running dry: work may remain.
    if (ran == dispatch_batch) queue.posted.raise();
    return ran;
}
