// SPDX-License-Identifier: Apache-2.0
// The event loop under the platform's queues against sd-event (libsystemd)
// on the work a request brings a loop: a socket becomes readable, its
// handler reads what came, and a closure posted for the reply runs.
//
//   BM_ReadinessAndPost/ours      queue/event_loop.h: the socket watched
//                                 once, edge-triggered; the post queued
//                                 without a system call
//   BM_ReadinessAndPost/sd-event  an io source (edge-triggered too) and a
//                                 defer source enabled once per post
//
// Each iteration writes one byte into a socket pair, posts one closure, and
// runs the loop until both have run. Compare the two in the same run.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "queue/event_loop.h"

namespace {

struct socket_pair {
    int fds[2] = {-1, -1};
    socket_pair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    }
    ~socket_pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send_one() const {
        const char byte = 'x';
        if (::write(fds[1], &byte, 1) != 1) std::abort();
    }
};

// Reads until a short read: the handler's half of a request.
void read_what_came(int fd) {
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
    }
}

void BM_Ours(benchmark::State& state) {
    socket_pair pair;
    lumo::queue::event_loop loop;
    int read_count = 0;
    int posted_count = 0;
    loop.watch(pair.fds[0], [&](uint32_t) {
        read_what_came(pair.fds[0]);
        ++read_count;
    });
    const auto far = lumo::queue::event_loop::clock::now() + std::chrono::hours(1);
    for (auto _ : state) {
        const int reads = read_count + 1;
        const int posts = posted_count + 1;
        pair.send_one();
        loop.post([&] { ++posted_count; });
        while (read_count < reads || posted_count < posts) loop.run_one(&far);
    }
}

// sd-event has no queue of closures: the posted ones wait in a vector that
// a defer source, enabled once per post, runs.
struct sd_loop {
    sd_event* event = nullptr;
    sd_event_source* io = nullptr;
    sd_event_source* defer = nullptr;
    std::vector<std::function<void()>> posted;
    int fd = -1;
    int read_count = 0;

    explicit sd_loop(int socket) : fd(socket) {
        if (sd_event_new(&event) < 0) std::abort();
        if (sd_event_add_io(event, &io, fd, EPOLLIN | EPOLLET, on_io, this) < 0) std::abort();
        if (sd_event_add_defer(event, &defer, on_defer, this) < 0) std::abort();
        sd_event_source_set_enabled(defer, SD_EVENT_OFF);
    }
    ~sd_loop() {
        sd_event_source_unref(defer);
        sd_event_source_unref(io);
        sd_event_unref(event);
    }
    void post(std::function<void()> work) {
        posted.push_back(std::move(work));
        sd_event_source_set_enabled(defer, SD_EVENT_ONESHOT);
    }
    static int on_io(sd_event_source*, int, uint32_t, void* self) {
        auto* loop = static_cast<sd_loop*>(self);
        read_what_came(loop->fd);
        ++loop->read_count;
        return 0;
    }
    static int on_defer(sd_event_source*, void* self) {
        auto* loop = static_cast<sd_loop*>(self);
        std::vector<std::function<void()>> taken;
        taken.swap(loop->posted);
        for (auto& work : taken) work();
        return 0;
    }
};

void BM_SdEvent(benchmark::State& state) {
    socket_pair pair;
    sd_loop loop(pair.fds[0]);
    int posted_count = 0;
    for (auto _ : state) {
        const int reads = loop.read_count + 1;
        const int posts = posted_count + 1;
        pair.send_one();
        loop.post([&] { ++posted_count; });
        while (loop.read_count < reads || posted_count < posts) {
            if (sd_event_run(loop.event, UINT64_MAX) < 0) std::abort();
        }
    }
}

}  // namespace

BENCHMARK(BM_Ours)->Name("BM_ReadinessAndPost/ours");
BENCHMARK(BM_SdEvent)->Name("BM_ReadinessAndPost/sd-event");
BENCHMARK(BM_Ours)->Name("BM_ReadinessAndPost/ours (again)");
BENCHMARK(BM_SdEvent)->Name("BM_ReadinessAndPost/sd-event (again)");

BENCHMARK_MAIN();
