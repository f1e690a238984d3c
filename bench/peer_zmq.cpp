// SPDX-License-Identifier: Apache-2.0
// ZeroMQ: a DEALER client and a ROUTER server over ipc://, a message of the
// request's size answered with one of the reply's size.
//
//   velk_bench_zmq serve ENDPOINT REQUEST_BYTES REPLY_BYTES [IO_THREADS]
//   velk_bench_zmq client|many --address=ENDPOINT ... (bench_driver.h)
//
// Each side's context has its I/O threads (the client one, the server
// IO_THREADS, default 1), counted in the process's CPU time like the rest
// of it.
#include <signal.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "bench_measure.h"

namespace {

using velk::bench::check;

// ZMQ_RCVTIMEO takes an int of milliseconds, hence the conversion: a guard of 2.5 s would become
// 2500.
constexpr int kReceiveGuardMs = static_cast<int>(velk::bench::kReplyHangGuardSeconds * 1000);

// Call it straight after the failed ZeroMQ call, before another one can replace the error
// zmq_errno reports.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "velk_bench_zmq: %s: %s\n", what, zmq_strerror(zmq_errno()));
    std::abort();
}

// Answers one request at a time on this thread and never returns. The thread count must be set
// before zmq_socket, because the context starts its I/O threads with its first socket.
[[noreturn]] void serve(const std::string& endpoint, size_t reply_bytes, int io_threads) {
    void* context = zmq_ctx_new();
    if (zmq_ctx_set(context, ZMQ_IO_THREADS, io_threads) != 0) fail("zmq_ctx_set");
    void* router = zmq_socket(context, ZMQ_ROUTER);
    if (router == nullptr || zmq_bind(router, endpoint.c_str()) != 0) fail("bind");
    const std::vector<char> reply(reply_bytes, 'r');
    char identity[256];
    std::vector<char> request(64 * 1024);
    for (;;) {
        // A ROUTER puts the sender's identity, at most 255 bytes, before what arrived, and a
        // DEALER adds no delimiter: a request is two frames, and they arrive together.
        const int id_size = zmq_recv(router, identity, sizeof identity, 0);
        if (id_size < 0) {
            if (zmq_errno() == EINTR) continue;
            fail("zmq_recv");
        }
        // The payload, whatever its size.
        if (zmq_recv(router, request.data(), request.size(), 0) < 0) fail("zmq_recv");
        // The ROUTER consumes the first frame to choose the peer, so the client receives the
        // payload alone.
        if (zmq_send(router, identity, static_cast<size_t>(id_size), ZMQ_SNDMORE) < 0 ||
            zmq_send(router, reply.data(), reply.size(), 0) < 0) {
            fail("zmq_send");
        }
    }
}

class zmq_client : public velk::bench::transport {
public:
    explicit zmq_client(const velk::bench::client_plan& plan)
        : request_(plan.request_bytes, 'q'), reply_(plan.reply_bytes + 1), reply_bytes_(plan.reply_bytes) {
        context_ = zmq_ctx_new();
        dealer_ = zmq_socket(context_, ZMQ_DEALER);
        // Never drop or block on the window: 256 in flight is far below.
        const int unlimited = 0;
        zmq_setsockopt(dealer_, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
        zmq_setsockopt(dealer_, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
        // With a silent server zmq_recv fails after this time instead of blocking for good, and
        // receive_one's first check reports it.
        zmq_setsockopt(dealer_, ZMQ_RCVTIMEO, &kReceiveGuardMs, sizeof kReceiveGuardMs);
        const int linger = 0;
        zmq_setsockopt(dealer_, ZMQ_LINGER, &linger, sizeof linger);
        if (dealer_ == nullptr || zmq_connect(dealer_, plan.address.c_str()) != 0) fail("connect");
    }
    ~zmq_client() override {
        // The socket has to be closed first: zmq_ctx_term blocks while one is still open.
        zmq_close(dealer_);
        zmq_ctx_term(context_);
    }

    void round_trip() override {
        send_one();
        receive_one();
    }

    // Fills the window, then sends one request per reply. With count 5 and in_flight 2, two go out
    // at once, replies 1 to 3 each release another, and replies 4 and 5 only drain. A non-zero
    // count needs in_flight of at least 1.
    void pipelined(size_t count, size_t in_flight) override {
        size_t to_send = count;
        size_t answered = 0;
        for (; to_send > 0 && count - to_send < in_flight; --to_send) send_one();
        while (answered < count) {
            receive_one();
            ++answered;
            if (to_send > 0) {
                send_one();
                --to_send;
            }
        }
    }

    // Keeps in_flight requests outstanding until `end`, then drains them so that no reply is left
    // for the next call. With start 100 and end 200, a reply at 90 is replaced but not counted,
    // one at 150 is both, and one at 200 is neither.
    size_t windowed(size_t in_flight, int64_t start, int64_t end) override {
        size_t outstanding = 0;
        size_t counted = 0;
        for (; outstanding < in_flight; ++outstanding) send_one();
        while (outstanding > 0) {
            receive_one();
            --outstanding;
            const int64_t now = velk::bench::monotonic_ns();
            if (now >= start && now < end) ++counted;
            if (now < end) {
                send_one();
                ++outstanding;
            }
        }
        return counted;
    }

private:
    void send_one() {
        if (zmq_send(dealer_, request_.data(), request_.size(), 0) < 0) fail("zmq_send");
    }
    void receive_one() {
        int got = 0;
        do {
            got = zmq_recv(dealer_, reply_.data(), reply_.size(), 0);
        } while (got < 0 && zmq_errno() == EINTR);
        check(got >= 0, "no reply from the ZeroMQ server");
        // zmq_recv returns the whole message's size even when it cut the message to the buffer, so
        // a reply that is too long is caught too.
        check(static_cast<size_t>(got) == reply_bytes_, "a reply of the wrong size from the ZeroMQ server");
    }

    void* context_ = nullptr;
    void* dealer_ = nullptr;
    std::string request_;
    std::vector<char> reply_;
    size_t reply_bytes_;
};

}  // namespace

int main(int argc, char** argv) {
    return velk::bench::peer_main(
        argc, argv,
        "usage: velk_bench_zmq serve ENDPOINT REQUEST_BYTES REPLY_BYTES [IO_THREADS]\n"
        "       velk_bench_zmq client|many --address=ENDPOINT ...\n",
        [](const std::vector<std::string>& args) {
            // serve never returns, so peer_main gets control back from this handler only when the
            // number of arguments is wrong.
            if (args.size() != 3 && args.size() != 4) return;
            const int io_threads = args.size() == 4 ? static_cast<int>(velk::bench::size_argument(args[3])) : 1;
            serve(args[0], velk::bench::size_argument(args[2]), io_threads);
        },
        [](const velk::bench::client_plan& plan) {
            return std::unique_ptr<velk::bench::transport>(std::make_unique<zmq_client>(plan));
        });
}
