// SPDX-License-Identifier: Apache-2.0
// The bound that the message service is measured against: the same traffic
// over a bare AF_UNIX stream socketpair between two processes, with blocking
// reads and writes and no framing, encoding or event loop.
//
//   BM_RawSequential      write one request of the typical request frame's
//                         size, read one reply of the typical reply frame's
//   BM_RawPipelined/N     N requests in flight; each side reads what is
//                         there and answers every whole message in it with
//                         one write, as the message service batches
//
// The sizes are those of the frames the message service sends for the
// library's route request and the agent's typical answer.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_messages.h"
#include "bench_process.h"

namespace {

// Requests per pipelined iteration, as in bench_round_trip.
constexpr size_t kPipelineBatch = 2048;
// One read takes at most this much; the socket buffer holds more.
constexpr size_t kReadChunk = 256 * 1024;

void write_all(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) velk::bench::die("write");
        bytes += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

// What is there now, waiting for at least one byte; 0 at end of file.
size_t read_some(int fd, char* into, size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd, into, capacity);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) velk::bench::die("read");
    }
}

void read_exactly(int fd, char* into, size_t length) {
    while (length > 0) {
        const size_t got = read_some(fd, into, length);
        if (got == 0) velk::bench::die("read: the peer went away");
        into += got;
        length -= got;
    }
}

// Sends `count` messages of `size` bytes in one write.
void send_messages(int fd, std::vector<char>& scratch, size_t count, size_t size) {
    if (scratch.size() < count * size) scratch.resize(count * size);
    write_all(fd, scratch.data(), count * size);
}

// The serving process: answers every whole request with one reply, all the
// replies for one read in one write, until the client closes its end.
[[noreturn]] void serve(int fd, size_t request_bytes, size_t reply_bytes) {
    std::vector<char> in(kReadChunk);
    std::vector<char> out;
    size_t partial = 0;
    for (;;) {
        const size_t got = read_some(fd, in.data(), in.size());
        if (got == 0) ::_exit(0);
        partial += got;
        const size_t whole = partial / request_bytes;
        partial %= request_bytes;
        if (whole > 0) send_messages(fd, out, whole, reply_bytes);
    }
}

// The client's end of a socketpair served by a forked process.
class raw_peer {
public:
    static raw_peer& get() {
        static raw_peer peer;
        return peer;
    }
    ~raw_peer() {
        ::close(fd_);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    int fd() const { return fd_; }
    size_t request_bytes() const { return request_bytes_; }
    size_t reply_bytes() const { return reply_bytes_; }

private:
    raw_peer() {
        lumo_object_t request = velk::bench::make_route_request();
        lumo_object_t reply = velk::bench::make_route_reply();
        request_bytes_ = velk::bench::frame_size(request);
        reply_bytes_ = velk::bench::frame_size(reply);
        lumo_release(reply);
        lumo_release(request);

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) velk::bench::die("socketpair");
        const pid_t parent = ::getpid();
        const int cpu = velk::bench::pinning_from_environment().server;
        child_ = ::fork();
        if (child_ < 0) velk::bench::die("fork");
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                ::sched_setaffinity(0, sizeof set, &set);
            }
            ::close(fds[0]);
            serve(fds[1], request_bytes_, reply_bytes_);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }

    int fd_ = -1;
    pid_t child_ = -1;
    size_t request_bytes_ = 0;
    size_t reply_bytes_ = 0;
};

void report_sizes(benchmark::State& state, const raw_peer& peer) {
    state.counters["request_bytes"] = static_cast<double>(peer.request_bytes());
    state.counters["reply_bytes"] = static_cast<double>(peer.reply_bytes());
}

void BM_RawSequential(benchmark::State& state) {
    raw_peer& peer = raw_peer::get();
    std::vector<char> request(peer.request_bytes());
    std::vector<char> reply(peer.reply_bytes());
    for (auto _ : state) {
        write_all(peer.fd(), request.data(), request.size());
        read_exactly(peer.fd(), reply.data(), reply.size());
    }
    state.SetItemsProcessed(state.iterations());
    report_sizes(state, peer);
}
BENCHMARK(BM_RawSequential)->UseRealTime();

void BM_RawPipelined(benchmark::State& state) {
    raw_peer& peer = raw_peer::get();
    const auto in_flight = static_cast<size_t>(state.range(0));
    std::vector<char> out;
    std::vector<char> in(kReadChunk);
    for (auto _ : state) {
        size_t to_send = kPipelineBatch;
        size_t answered = 0;
        size_t partial = 0;
        const size_t first = std::min(in_flight, to_send);
        send_messages(peer.fd(), out, first, peer.request_bytes());
        to_send -= first;
        while (answered < kPipelineBatch) {
            const size_t got = read_some(peer.fd(), in.data(), in.size());
            if (got == 0) velk::bench::die("read: the peer went away");
            partial += got;
            const size_t whole = partial / peer.reply_bytes();
            partial %= peer.reply_bytes();
            answered += whole;
            const size_t next = std::min(whole, to_send);
            if (next > 0) send_messages(peer.fd(), out, next, peer.request_bytes());
            to_send -= next;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPipelineBatch));
    report_sizes(state, peer);
}
BENCHMARK(BM_RawPipelined)->ArgName("in_flight")->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
