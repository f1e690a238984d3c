// SPDX-License-Identifier: Apache-2.0
// A second process for the message-service tests. It prints "ready" on
// standard output once it serves (or has connected), then does what its
// mode says:
//
//   serve NAME            listen as NAME and answer each request (below)
//   activated             the same on a socket handed over by activation
//   raw HOSTILE NAME      listen as NAME; send each client HOSTILE bytes
//   noread NAME           listen as NAME; accept clients and never read
//   client HOSTILE NAME   connect to NAME and send HOSTILE bytes
//   flood NAME COUNT [COMMAND]
//                         connect to NAME, send COUNT requests ({"command":
//                         "ping"}, or COMMAND) and never read; print
//                         "closed" once the other side closes
//   foreign-server NAME   listen as NAME under uid 65534
//   foreign-client NAME   connect to NAME under uid 65534
//   hex-replies NAME      listen as NAME, framing by hand: a request whose
//                         "GUID" is hex digits is answered with a reply whose
//                         body is those bytes, any other with {"pong": true}
//   end NAME TEXT FLAG    listen as NAME; send each client the hello and an
//                         error frame for the whole connection with TEXT,
//                         marked refused when FLAG is "refused"
//
// Answering a request: the reply carries every entry of the request, plus
// "peer_pid", "peer_saw_uid" (the client's uid as the listener saw it) and
// "activation_env_left" (whether LISTEN_FDS is still set). Entries of the
// request steer it: "no_reply" (never answer), "delay_ms" (answer later, in
// the order such requests came; with "announce", a message saying so follows
// the reply), "exit_after_reply", "exit_now", "hold_until" (a path: the
// handler blocks, holding up the loop and the rest of its batch, until
// that path exists or 30 s have passed, then answers).
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "codec/wire_codec.h"
#include "raw_client.h"
#include "raw_frames.h"
#include "service/frame.h"
#include "wire_forms.h"

namespace {

constexpr uid_t kForeignUid = 65534;

void say_ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "lumo_test_peer: %s: %s\n", what, std::strerror(errno));
    std::_Exit(2);
}

std::string socket_path(const char* name) { return lumo_settings_get().service_dir + "/" + name; }

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads and discards until the other side closes.
void wait_for_close(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

int raw_listen(const char* name) {
    const std::string path = socket_path(name);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
    return fd;
}

int raw_connect(const char* name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(socket_path(name));
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
    return fd;
}

// Replies that wait for their delay, sent one after another in the order
// their requests came, from a thread of their own.
class delayed_replies {
public:
    delayed_replies() : worker_([this] { run(); }) { worker_.detach(); }

    void add(lumo_connection_t connection, lumo_object_t reply, int64_t delay_ms, bool announce) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back({lumo_retain(connection), reply, delay_ms, announce});
        ready_.notify_one();
    }

private:
    struct item {
        lumo_connection_t connection;
        lumo_object_t reply;
        int64_t delay_ms;
        bool announce;
    };

    void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !items_.empty(); });
            item next = items_.front();
            items_.pop_front();
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(next.delay_ms));
            // Sending from a thread other than the loop's is part of what is
            // being exercised.
            lumo_connection_send_message(next.connection, next.reply);
            if (next.announce) {
                lumo_object_t note = lumo_dictionary_create(nullptr, nullptr, 0);
                lumo_dictionary_set_string(note, "note", "delayed reply sent");
                lumo_connection_send_message(next.connection, note);
                lumo_release(note);
            }
            lumo_release(next.reply);
            lumo_release(next.connection);
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<item> items_;
    std::thread worker_;
};

delayed_replies* delayed = nullptr;

// Blocks this loop until `path` exists, for at most 30 s (longer than any
// test's hang guard, so a test that waits on what this holds up fails
// rather than passes once it is let go).
void hold_until_exists(const char* path) {
    for (int i = 0; i < 3000 && ::access(path, F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void answer(lumo_connection_t client, lumo_object_t request) {
    if (lumo_dictionary_get_bool(request, "exit_now")) std::_Exit(0);
    if (const char* path = lumo_dictionary_get_string(request, "hold_until")) hold_until_exists(path);
    if (lumo_dictionary_get_bool(request, "no_reply")) return;
    lumo_object_t reply = lumo_dictionary_create_reply(request);
    if (reply == nullptr) return;
    lumo_dictionary_apply(request, [reply](const char* key, lumo_object_t value) {
        lumo_dictionary_set_value(reply, key, value);
        return true;
    });
    lumo_dictionary_set_int64(reply, "peer_pid", static_cast<int64_t>(::getpid()));
    lumo_dictionary_set_int64(reply, "peer_saw_uid", static_cast<int64_t>(lumo_connection_get_peer_uid(client)));
    lumo_dictionary_set_bool(reply, "activation_env_left", std::getenv("LISTEN_FDS") != nullptr);
    const int64_t delay = lumo_dictionary_get_int64(request, "delay_ms");
    if (delay > 0) {
        delayed->add(client, reply, delay, lumo_dictionary_get_bool(request, "announce"));
        return;
    }
    lumo_connection_send_message(client, reply);
    lumo_release(reply);
    if (lumo_dictionary_get_bool(request, "exit_after_reply")) {
        // The reply's write was scheduled before this closure.
        lumo_queue_async(lumo_get_main_queue(), [] { std::_Exit(0); });
    }
}

void serve_client(lumo_connection_t client) {
    lumo_connection_set_message_handler(client, [client](lumo_object_t request) { answer(client, request); });
}

int serve(lumo_listener_t listener) {
    if (listener == nullptr) return 3;
    say_ready();
    lumo_main_queue_run();
    return 0;
}

int raw_server(const char* hostile, const char* name) {
    bool close_after = false;
    const std::string bytes = raw_frames::hostile(hostile, &close_after);
    if (bytes.empty()) return 4;
    const int listener = raw_listen(name);
    if (::listen(listener, 16) != 0) fail("listen");
    say_ready();
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([client, bytes, close_after] {
            write_all(client, bytes);
            if (!close_after) wait_for_close(client);
            ::close(client);
        }).detach();
    }
}

int no_read_server(const char* name) {
    const int listener = raw_listen(name);
    if (::listen(listener, 16) != 0) fail("listen");
    say_ready();
    std::vector<int> clients;
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients.push_back(client);
    }
}

int hostile_client(const char* hostile, const char* name) {
    bool close_after = false;
    const std::string bytes = raw_frames::hostile(hostile, &close_after);
    if (bytes.empty()) return 4;
    const int fd = raw_connect(name);
    say_ready();
    write_all(fd, bytes);
    if (!close_after) wait_for_close(fd);
    return 0;
}

int flood_client(const char* name, const char* count, const char* command) {
    const int fd = raw_connect(name);
    say_ready();
    // The hello first, at once: making the requests' frames takes longer
    // than a short hello deadline in a sanitizer build.
    write_all(fd, raw_frames::hello());
    write_all(fd, raw_frames::requests(std::atoi(count), command));
    // Nothing is read: the replies pile up on the other side until it gives
    // up on this client.
    pollfd wait{fd, POLLRDHUP, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    std::fputs("closed\n", stdout);
    std::fflush(stdout);
    return 0;
}

// Answers one client of hex-replies until it goes.
void answer_with_hex_bodies(int fd) {
    velk::test::raw_client client(fd);
    if (!client.send(raw_frames::hello())) return;
    static const std::string pong = "\x81\xa4" "pong" "\xc3";
    while (std::optional<velk::test::raw_frame> frame = client.read_frame(3600)) {
        if (frame->kind != velk::test::raw_message || (frame->flags & 1) == 0) continue;
        lumo_object_t request = lumo::wire::decode(frame->body.data(), frame->body.size(), 64, nullptr);
        const char* guid = lumo_dictionary_get_string(request, "GUID");
        std::string body = guid != nullptr ? velk::test::from_hex(guid) : std::string();
        lumo_release(request);
        if (body.empty()) body = pong;
        if (!client.send(velk::test::raw_frame_bytes(velk::test::raw_reply, 0, frame->serial, frame->serial, body))) {
            return;
        }
    }
}

int hex_replies_server(const char* name) {
    const int listener = raw_listen(name);
    if (::listen(listener, 16) != 0) fail("listen");
    say_ready();
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) std::thread(answer_with_hex_bodies, client).detach();
    }
}

int ending_server(const char* name, const char* text, const char* flag) {
    const int listener = raw_listen(name);
    if (::listen(listener, 16) != 0) fail("listen");
    say_ready();
    std::string bytes = raw_frames::hello();
    lumo::service::append_error_frame(bytes, 1, 0, text, std::strcmp(flag, "refused") == 0);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([client, bytes] {
            write_all(client, bytes);
            wait_for_close(client);
            ::close(client);
        }).detach();
    }
}

void become_foreign_user() {
    if (::setresgid(kForeignUid, kForeignUid, kForeignUid) != 0) fail("setresgid");
    if (::setresuid(kForeignUid, kForeignUid, kForeignUid) != 0) fail("setresuid");
}

int foreign_server(const char* name) {
    // Bound as root (the directory is closed to others), listening as the
    // other user: the kernel records the listener's credentials at listen().
    const int listener = raw_listen(name);
    become_foreign_user();
    if (::listen(listener, 16) != 0) fail("listen");
    say_ready();
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        write_all(client, raw_frames::hello());
        wait_for_close(client);
        ::close(client);
    }
}

// Switches to the other user but keeps the right to pass through
// directories closed to it, so that it can reach the socket.
void become_foreign_user_keeping_dac_override() {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail("prctl");
    become_foreign_user();
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) fail("capget");
    data[0].effective |= 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) fail("capset");
}

int foreign_client(const char* name) {
    become_foreign_user_keeping_dac_override();
    const int fd = raw_connect(name);
    say_ready();
    write_all(fd, raw_frames::hello());
    wait_for_close(fd);
    // Closed by the listener rather than served: the outcome the test wants.
    std::fputs("closed\n", stdout);
    std::fflush(stdout);
    return 0;
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) {
        return serve(lumo_listener_create(argv[2], lumo_get_main_queue(), serve_client));
    }
    if (mode == "activated" && argc == 2) {
        return serve(lumo_listener_create_activated(lumo_get_main_queue(), serve_client));
    }
    if (mode == "raw" && argc == 4) return raw_server(argv[2], argv[3]);
    if (mode == "noread" && argc == 3) return no_read_server(argv[2]);
    if (mode == "client" && argc == 4) return hostile_client(argv[2], argv[3]);
    if (mode == "flood" && (argc == 4 || argc == 5)) return flood_client(argv[2], argv[3], argc == 5 ? argv[4] : "ping");
    if (mode == "foreign-server" && argc == 3) return foreign_server(argv[2]);
    if (mode == "foreign-client" && argc == 3) return foreign_client(argv[2]);
    if (mode == "hex-replies" && argc == 3) return hex_replies_server(argv[2]);
    if (mode == "end" && argc == 5) return ending_server(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: lumo_test_peer MODE ARGS (see the source)\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    // Lives until the process ends: the reply thread never stops, so
    // nothing is torn down (the process leaves with _Exit).
    delayed_replies replies;
    delayed = &replies;
    const int result = run(argc, argv);
    std::fflush(stdout);
    std::_Exit(result);
}
