// SPDX-License-Identifier: Apache-2.0
// The bound that the library is measured against: the same bytes over a
// bare AF_UNIX stream socket, with no framing, encoding or event library.
//
//   velk_bench_raw serve blocking|epoll SOCKET_PATH REQUEST_BYTES REPLY_BYTES [LOOPS]
//   velk_bench_raw client|many blocking|epoll --address=SOCKET_PATH ... (bench_driver.h)
//
// blocking: plain read and write, one connection at a time on the server.
// epoll: non-blocking sockets and epoll_wait on both sides; the server on
// LOOPS threads (default 1), each with an epoll set of its own, a new client
// handed to the next loop in turn, as the agent's listener hands out its
// clients. In both, each side answers every whole message that one read
// brought with one write (the writes are batched, as the message service
// batches them). Only the epoll client has the many-connections form.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "bench_measure.h"

namespace {

using velk::bench::check;

// One read takes at most this much: 256 replies of a few hundred bytes fit.
constexpr size_t kReadChunk = 256 * 1024;
// A hang guard for epoll_wait, in milliseconds.
constexpr int kWaitGuardMs = static_cast<int>(velk::bench::kReplyHangGuardSeconds * 1000);

// Aborts instead of unwinding, so no destructor runs. The text comes from errno, so nothing that
// may change errno can stand between the failing call and this one.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "velk_bench_raw: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating NUL, so a path as long as sun_path itself is already
    // refused. With Linux's 108-byte array the longest accepted path has 107 characters.
    if (path.size() >= sizeof address.sun_path) die("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The socket file of an earlier run outlives its process, and bind fails with EADDRINUSE while the
// name exists, so the name is unlinked first.
int listen_at(const std::string& path) {
    const sockaddr_un address = address_of(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        die("listen");
    }
    return fd;
}

int connect_to(const std::string& path, bool non_blocking) {
    const sockaddr_un address = address_of(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("connect");
    // Switched only after connect, which can thus block until it is done instead of returning
    // early. F_SETFL leaves close-on-exec alone, as that is a descriptor flag and not a status
    // flag.
    if (non_blocking) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Blocking: writes all of it.
void write_all(int fd, const char* bytes, size_t length) {
    // A stream socket may take only part of the bytes, so the pointer and the length advance by
    // what went out. A length of 0 makes no system call.
    while (length > 0) {
        const ssize_t wrote = ::write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) die("write");
        bytes += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

// Blocking: what is there now, at least one byte; 0 at end of file.
size_t read_some(int fd, char* into, size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(fd, into, capacity);
        if (got >= 0) return static_cast<size_t>(got);
        // Errors other than an interruption also give 0, so a connection reset looks to callers
        // like an ordinary end of file.
        if (errno != EINTR) return 0;
    }
}

// Whole messages of `size` bytes in a stream: what a read added, and what
// is left of a message cut in two.
struct message_counter {
    // Must not be 0, since add divides by it.
    size_t size;
    size_t partial = 0;
    size_t add(size_t bytes) {
        // With size 100 and 30 bytes left over, a read of 250 makes 280: two whole messages are
        // reported and 80 bytes stay for the next call. After each call partial is below size.
        partial += bytes;
        const size_t whole = partial / size;
        partial %= size;
        return whole;
    }
};

// ---- blocking ----

[[noreturn]] void serve_blocking(const std::string& path, size_t request_bytes, size_t reply_bytes) {
    const int listener = listen_at(path);
    std::vector<char> in(kReadChunk);
    std::vector<char> out;
    for (;;) {
        // Later clients wait in the listen backlog until the inner loop has seen this one leave.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) die("accept");
        // Made anew for each connection, so a request that one client cut short can't shift the
        // message boundaries of the next.
        message_counter requests{request_bytes};
        for (;;) {
            const size_t got = read_some(fd, in.data(), in.size());
            if (got == 0) break;
            const size_t whole = requests.add(got);
            if (whole == 0) continue;
            // Only the length matters to the client, so the contents are whatever resize leaves.
            // With 100-byte requests and 300-byte replies, a read of 250 bytes gives one write of
            // 600 and leaves 50 bytes counted as partial.
            out.resize(whole * reply_bytes);
            write_all(fd, out.data(), out.size());
        }
        ::close(fd);
    }
}

class blocking_client : public velk::bench::transport {
public:
    explicit blocking_client(const velk::bench::client_plan& plan)
        : fd_(connect_to(plan.address, false)), request_(plan.request_bytes, 'q'), reply_bytes_(plan.reply_bytes),
          in_(kReadChunk) {}
    ~blocking_client() override { ::close(fd_); }

    // Sends one request and collects exactly one reply, however many reads it takes. Each read
    // asks for no more than the missing bytes, so nothing is left in the socket for a later call
    // to miscount.
    void round_trip() override {
        write_all(fd_, request_.data(), request_.size());
        size_t have = 0;
        while (have < reply_bytes_) {
            const size_t got = read_some(fd_, in_.data(), reply_bytes_ - have);
            check(got > 0, "the raw server went away");
            have += got;
        }
    }

    // Keeps a window of requests open: the first write fills it, then each read's whole replies
    // are replaced by as many new requests in a single write. With count 5 and in_flight 2, a
    // first read of two replies sends two more, and the next such read sends the last one.
    // in_flight must be at least 1, or the first read has nothing to wait for.
    void pipelined(size_t count, size_t in_flight) override {
        size_t to_send = count;
        size_t answered = 0;
        message_counter replies{reply_bytes_};
        send(std::min(in_flight, to_send), to_send);
        while (answered < count) {
            const size_t got = read_some(fd_, in_.data(), in_.size());
            check(got > 0, "the raw server went away");
            const size_t whole = replies.add(got);
            answered += whole;
            send(std::min(whole, to_send), to_send);
        }
    }

private:
    // n may not exceed to_send, which is unsigned and would wrap; the callers take the minimum of
    // the two first.
    void send(size_t n, size_t& to_send) {
        if (n == 0) return;
        out_.resize(n * request_.size());
        write_all(fd_, out_.data(), out_.size());
        to_send -= n;
    }

    int fd_;
    std::string request_;
    size_t reply_bytes_;
    std::vector<char> in_;
    std::vector<char> out_;
};

// ---- epoll ----

// A non-blocking socket's bytes waiting to be written.
struct pending_output {
    // The bytes from offset to the end are still unsent; those before it are already with the
    // kernel. offset never passes the size.
    std::vector<char> bytes;
    size_t offset = 0;
    bool empty() const { return offset == bytes.size(); }
    // Writes what the socket takes now; false when the peer is gone.
    bool flush(int fd) {
        while (!empty()) {
            const ssize_t wrote = ::write(fd, bytes.data() + offset, bytes.size() - offset);
            if (wrote < 0 && errno == EINTR) continue;
            // A full socket is no failure: the rest stays queued behind offset, so after a true
            // result the caller must ask empty() whether to wait for EPOLLOUT.
            if (wrote < 0 && errno == EAGAIN) return true;
            if (wrote <= 0) return false;
            offset += static_cast<size_t>(wrote);
        }
        // Reached only when everything is out. Both fields are reset together, and the vector
        // keeps its storage for the next batch.
        bytes.clear();
        offset = 0;
        return true;
    }
    // Appends behind any unsent tail, so order is kept and offset stays valid. An n of 0 changes
    // nothing.
    void add(size_t n, size_t size) { bytes.resize(bytes.size() + n * size, 'x'); }
};

// Reads everything there now; the byte count, or -1 at end of file or error.
long read_available(int fd, std::vector<char>& in) {
    long total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, in.data(), in.size());
        if (got > 0) {
            total += got;
            // A short read means the socket was drained, which saves a further read just to get
            // EAGAIN. Anything that arrives later, end of file included, is reported again because
            // epoll is level-triggered here.
            if (static_cast<size_t>(got) < in.size()) return total;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return total;
        // When end of file follows data in the same call, the data is returned first and the next
        // call gives -1.
        return total > 0 ? total : -1;
    }
}

// EPOLL_CTL_MOD replaces the whole event mask, so callers must pass EPOLLIN again each time they
// change EPOLLOUT.
void watch(int epoll, int op, int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, op, fd, &event) != 0) die("epoll_ctl");
}

// One loop of the epoll server: the clients that `listener` (when not -1)
// accepts, and those whose descriptors come through the pipe `handoff`
// (when not -1).
[[noreturn]] void serve_loop(int listener, int handoff, size_t request_bytes, size_t reply_bytes) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (listener >= 0) watch(epoll, EPOLL_CTL_ADD, listener, EPOLLIN);
    if (handoff >= 0) watch(epoll, EPOLL_CTL_ADD, handoff, EPOLLIN);
    struct peer {
        message_counter requests;
        pending_output out;
        bool writing = false;
    };
    std::map<int, peer> peers;
    const auto add_client = [&](int client) {
        peers.emplace(client, peer{message_counter{request_bytes}, {}, false});
        watch(epoll, EPOLL_CTL_ADD, client, EPOLLIN);
    };
    std::vector<char> in(kReadChunk);
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll, events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("epoll_wait");
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client >= 0) add_client(client);
                continue;
            }
            if (fd == handoff) {
                int client = -1;
                while (::read(handoff, &client, sizeof client) == static_cast<ssize_t>(sizeof client)) {
                    add_client(client);
                }
                continue;
            }
            peer& p = peers.at(fd);
            bool alive = true;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                const long got = read_available(fd, in);
                if (got < 0) alive = false;
                if (got > 0) p.out.add(p.requests.add(static_cast<size_t>(got)), reply_bytes);
            }
            if (alive) alive = p.out.flush(fd);
            if (!alive) {
                ::close(fd);
                peers.erase(fd);
                continue;
            }
            const bool writing = !p.out.empty();
            if (writing != p.writing) {
                watch(epoll, EPOLL_CTL_MOD, fd, EPOLLIN | (writing ? EPOLLOUT : 0u));
                p.writing = writing;
            }
        }
    }
}

[[noreturn]] void serve_epoll(const std::string& path, size_t request_bytes, size_t reply_bytes, size_t loops) {
    const int listener = listen_at(path);
    if (loops <= 1) {
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        serve_loop(listener, -1, request_bytes, reply_bytes);
    }
    // The accepting thread hands each client's descriptor to a loop's pipe.
    std::vector<int> handoffs;
    for (size_t i = 0; i < loops; ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe");
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        handoffs.push_back(ends[1]);
        std::thread([=] { serve_loop(-1, ends[0], request_bytes, reply_bytes); }).detach();
    }
    for (size_t next = 0;; next = (next + 1) % loops) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept");
        }
        if (::write(handoffs[next], &client, sizeof client) != static_cast<ssize_t>(sizeof client)) die("handoff");
    }
}

class epoll_client : public velk::bench::transport {
public:
    explicit epoll_client(const velk::bench::client_plan& plan)
        : fd_(connect_to(plan.address, true)), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          request_bytes_(plan.request_bytes), reply_bytes_(plan.reply_bytes), in_(kReadChunk) {
        // Matches the initial writing_ of false; set_writing relies on the two agreeing.
        watch(epoll_, EPOLL_CTL_ADD, fd_, EPOLLIN);
    }
    ~epoll_client() override {
        ::close(epoll_);
        ::close(fd_);
    }

    void round_trip() override { pipelined(1, 1); }

    void pipelined(size_t count, size_t in_flight) override {
        size_t to_send = count;
        size_t answered = 0;
        message_counter replies{reply_bytes_};
        queue(std::min(in_flight, to_send), to_send);
        while (answered < count) {
            check(out_.flush(fd_), "the raw server went away");
            set_writing(!out_.empty());
            const size_t whole = wait_for_replies(replies);
            answered += whole;
            queue(std::min(whole, to_send), to_send);
        }
    }

    size_t windowed(size_t in_flight, int64_t start, int64_t end) override {
        size_t outstanding = in_flight;
        size_t counted = 0;
        message_counter replies{reply_bytes_};
        out_.add(in_flight, request_bytes_);
        while (outstanding > 0) {
            check(out_.flush(fd_), "the raw server went away");
            set_writing(!out_.empty());
            const size_t whole = wait_for_replies(replies);
            outstanding -= whole;
            // One clock read per read: its replies share their time.
            const int64_t now = velk::bench::monotonic_ns();
            if (now >= start && now < end) counted += whole;
            if (now < end) {
                out_.add(whole, request_bytes_);
                outstanding += whole;
            }
        }
        return counted;
    }

private:
    void queue(size_t n, size_t& to_send) {
        out_.add(n, request_bytes_);
        to_send -= n;
    }
    // Waits for the socket, reads what is there; the whole replies it made.
    size_t wait_for_replies(message_counter& replies) {
        epoll_event event{};
        int n = 0;
        do {
            n = ::epoll_wait(epoll_, &event, 1, kWaitGuardMs);
        } while (n < 0 && errno == EINTR);
        check(n == 1, "no reply from the raw server");
        if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return 0;
        const long got = read_available(fd_, in_);
        check(got >= 0, "the raw server went away");
        return replies.add(static_cast<size_t>(got));
    }
    void set_writing(bool writing) {
        if (writing == writing_) return;
        watch(epoll_, EPOLL_CTL_MOD, fd_, EPOLLIN | (writing ? EPOLLOUT : 0u));
        writing_ = writing;
    }

    int fd_;
    int epoll_;
    size_t request_bytes_;
    size_t reply_bytes_;
    std::vector<char> in_;
    pending_output out_;
    bool writing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    return velk::bench::peer_main(
        argc, argv,
        "usage: velk_bench_raw serve blocking|epoll SOCKET_PATH REQUEST_BYTES REPLY_BYTES [LOOPS]\n"
        "       velk_bench_raw client|many blocking|epoll --address=SOCKET_PATH ...\n",
        [](const std::vector<std::string>& args) {
            if (args.size() != 4 && args.size() != 5) return;
            const size_t request_bytes = velk::bench::size_argument(args[2]);
            const size_t reply_bytes = velk::bench::size_argument(args[3]);
            const size_t loops = args.size() == 5 ? velk::bench::size_argument(args[4]) : 1;
            if (args[0] == "blocking") serve_blocking(args[1], request_bytes, reply_bytes);
            if (args[0] == "epoll") serve_epoll(args[1], request_bytes, reply_bytes, loops);
        },
        [](const velk::bench::client_plan& plan) {
            std::unique_ptr<velk::bench::transport> t;
            if (plan.kind == "blocking") {
                t = std::make_unique<blocking_client>(plan);
            } else if (plan.kind == "epoll") {
                t = std::make_unique<epoll_client>(plan);
            }
            velk::bench::check(t != nullptr, "the kind is blocking or epoll");
            return t;
        });
}
