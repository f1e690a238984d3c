// SPDX-License-Identifier: Apache-2.0
// sd-bus peer to peer: a method call with a byte array of the request's
// size, answered with one of the reply's size, over an AF_UNIX socket with
// no bus daemon (sd_bus_set_fd; the server side sd_bus_set_server,
// anonymous authentication on both).
//
//   velk_bench_sdbus serve SOCKET_PATH REQUEST_BYTES REPLY_BYTES
//   velk_bench_sdbus client --address=SOCKET_PATH ... (bench_driver.h)
//
// One connection at a time on the server. The client waits with
// sd_bus_call for one in flight and with sd_bus_call_async and the
// sd_bus_process/sd_bus_wait loop for many.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_driver.h"

namespace {

using velk::bench::check;

constexpr const char* kPath = "/org/velk/Bench";
constexpr const char* kInterface = "org.velk.Bench";
constexpr const char* kMethod = "Route";
// sd-bus takes its timeouts in microseconds: one second is 1000000.
constexpr uint64_t kCallTimeoutUs = static_cast<uint64_t>(velk::bench::kReplyHangGuardSeconds * 1e6);

[[noreturn]] void fail(const char* what, int r) {
    // Accepts both conventions: sd-bus returns a negative errno value, while the socket calls'
    // errno is positive.
    std::fprintf(stderr, "velk_bench_sdbus: %s: %s\n", what, std::strerror(r < 0 ? -r : r));
    std::abort();
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below needs room for the terminating NUL.
    if (path.size() >= sizeof address.sun_path) fail("socket path too long", ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A bus over `fd`, started; null when the peer went away during the
// handshake (the orchestrator's probe of the socket does that).
sd_bus* bus_over(int fd, bool server) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) fail("sd_bus_new", r);
    // One socket serves as both input and output. The bus closes it along with itself, which is
    // why neither the server nor the client closes fd.
    r = sd_bus_set_fd(bus, fd, fd);
    if (r < 0) fail("sd_bus_set_fd", r);
    if (server) {
        // The server side of the D-Bus handshake must present an ID, so each connection gets a
        // random one. The client side needs none.
        sd_id128_t id;
        r = sd_id128_randomize(&id);
        if (r < 0) fail("sd_id128_randomize", r);
        r = sd_bus_set_server(bus, 1, id);
        if (r < 0) fail("sd_bus_set_server", r);
    }
    // Has to be set on both ends and before the start, as it decides which authentication the
    // handshake may use.
    r = sd_bus_set_anonymous(bus, 1);
    if (r < 0) fail("sd_bus_set_anonymous", r);
    r = sd_bus_start(bus);
    // The one failure that is handed back instead of aborting: the server moves on to its next
    // connection, while the client treats null as fatal.
    if (r < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// Filled once in serve and only read by the handler, so each reply copies the same bytes and no
// call pays for building them.
struct server_state {
    std::vector<uint8_t> reply;
};

int on_route(sd_bus_message* call, void* userdata, sd_bus_error*) {
    const auto* state = static_cast<const server_state*>(userdata);
    const void* bytes = nullptr;
    size_t size = 0;
    // Gives a pointer into the message instead of a copy. The contents are not used, but reading
    // them makes a call without a byte array fail here.
    int r = sd_bus_message_read_array(call, 'y', &bytes, &size);
    // A negative return makes sd-bus answer the caller with an error, which the client's
    // check_reply then reports.
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append_array(reply, 'y', state->reply.data(), state->reply.size());
    // With a null bus the message goes out on the bus it was created for, that of the call. The
    // send takes its own reference, so the unref below is due whether it succeeded or not.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // A positive value tells sd-bus that the call was handled, so it looks for no other handler.
    return r < 0 ? r : 1;
}

// The first "ay" is the argument's signature and the second the result's: a byte array each way.
// sd-bus keeps a pointer to this table, so it must outlive every bus.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(kMethod, "ay", "ay", on_route, 0),
    SD_BUS_VTABLE_END,
};

[[noreturn]] void serve(const std::string& path, size_t reply_bytes) {
    // The handler gets the address of this object as userdata. It stays valid because serve never
    // returns.
    server_state state{std::vector<uint8_t>(reply_bytes, 'r')};
    const sockaddr_un address = address_of(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        fail("listen", errno);
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) fail("accept", errno);
        sd_bus* bus = bus_over(fd, true);
        if (bus == nullptr) continue;
        // The null slot ties the registration to the bus, so it goes away with the connection and
        // is made again for the next one.
        int r = sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, &state);
        if (r < 0) fail("sd_bus_add_object_vtable", r);
        for (;;) {
            r = sd_bus_process(bus, nullptr);
            if (r < 0) break;  // the client went away
            // One call handles at most one step, so it is repeated until it returns 0; only then
            // is there nothing queued and waiting is right.
            if (r > 0) continue;
            // No time limit: an idle client may stay connected. A signal only leads to another
            // round, and other errors end this connection, not the server.
            r = sd_bus_wait(bus, UINT64_MAX);
            if (r < 0 && r != -EINTR) break;
        }
        sd_bus_flush_close_unref(bus);
    }
}

class sdbus_client : public velk::bench::transport {
public:
    explicit sdbus_client(const velk::bench::client_plan& plan)
        : request_(plan.request_bytes, 'q'), reply_bytes_(plan.reply_bytes) {
        const sockaddr_un address = address_of(plan.address);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail("connect", errno);
        }
        bus_ = bus_over(fd, false);
        check(bus_ != nullptr, "sd-bus handshake failed");
    }
    ~sdbus_client() override { sd_bus_flush_close_unref(bus_); }

    // sd_bus_call sends the call and blocks until its reply or the timeout. An error reply also
    // comes back as a negative result, so reply is set whenever check_reply runs.
    void round_trip() override {
        sd_bus_message* call = new_call();
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call(bus_, call, kCallTimeoutUs, &error, &reply);
        if (r < 0) fail("sd_bus_call", r);
        check_reply(reply);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
    }

    // Sends until the window is full, then only drives the bus; on_reply does the counting and
    // sends the replacements. Between callbacks to_send_ + outstanding_ + answered_ equals count:
    // with count 5 and in_flight 2 they start at 3, 2, 0 and stand at 2, 2, 1 after one reply.
    // in_flight must be at least 1.
    void pipelined(size_t count, size_t in_flight) override {
        to_send_ = count;
        outstanding_ = 0;
        answered_ = 0;
        while (to_send_ > 0 && outstanding_ < in_flight) send_one();
        while (answered_ < count) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) fail("sd_bus_process", r);
            // Replies may already be read and queued inside the bus, so waiting comes only once
            // there is no more work.
            if (r > 0) continue;
            const int w = sd_bus_wait(bus_, kCallTimeoutUs);
            if (w < 0 && w != -EINTR) fail("sd_bus_wait", w);
            // 0 means that the timeout passed with no traffic.
            check(w != 0, "no reply from the sd-bus server");
        }
    }

private:
    sd_bus_message* new_call() {
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &call, nullptr, kPath, kInterface, kMethod);
        if (r < 0) fail("sd_bus_message_new_method_call", r);
        r = sd_bus_message_append_array(call, 'y', request_.data(), request_.size());
        if (r < 0) fail("sd_bus_message_append_array", r);
        return call;
    }

    void check_reply(sd_bus_message* reply) const {
        // A call that timed out also reaches on_reply as an error message, so this covers lost
        // replies as well as refused calls.
        check(!sd_bus_message_is_method_error(reply, nullptr), "the sd-bus server answered with an error");
        const void* bytes = nullptr;
        size_t size = 0;
        const int r = sd_bus_message_read_array(reply, 'y', &bytes, &size);
        check(r >= 0 && size == reply_bytes_, "a reply of the wrong size from the sd-bus server");
    }

    // Runs inside sd_bus_process in pipelined. Sending from here only queues a further call on the
    // same bus, and the window stays full until to_send_ reaches 0.
    static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<sdbus_client*>(userdata);
        self->check_reply(reply);
        --self->outstanding_;
        ++self->answered_;
        if (self->to_send_ > 0) self->send_one();
        return 0;
    }

    void send_one() {
        sd_bus_message* call = new_call();
        // A floating slot (null): the pending call frees itself once answered.
        const int r = sd_bus_call_async(bus_, nullptr, call, on_reply, this, kCallTimeoutUs);
        if (r < 0) fail("sd_bus_call_async", r);
        // The bus holds its own reference until the call is sent and answered, so ours is dropped
        // at once.
        sd_bus_message_unref(call);
        --to_send_;
        ++outstanding_;
    }

    sd_bus* bus_ = nullptr;
    std::string request_;
    size_t reply_bytes_;
    size_t to_send_ = 0;
    size_t outstanding_ = 0;
    size_t answered_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    return velk::bench::peer_main(
        argc, argv,
        "usage: velk_bench_sdbus serve SOCKET_PATH REQUEST_BYTES REPLY_BYTES\n"
        "       velk_bench_sdbus client --address=SOCKET_PATH ...\n",
        [](const std::vector<std::string>& args) {
            // args[1], the request size, is not needed: D-Bus messages carry their own length.
            if (args.size() == 3) serve(args[0], velk::bench::size_argument(args[2]));
        },
        [](const velk::bench::client_plan& plan) {
            return std::unique_ptr<velk::bench::transport>(std::make_unique<sdbus_client>(plan));
        });
}
