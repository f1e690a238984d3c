// SPDX-License-Identifier: Apache-2.0
// The serving side: accepting clients under a service name or on a socket
// handed over by socket activation.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "log/platform_log.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_settings.h"
#include "queue/queue_internal.h"
#include "service/connection_object.h"
#include "service/owned_fd.h"
#include "service/peer_credentials.h"
#include "service/service_path.h"
#include "service/unix_socket.h"

namespace lumo::service {

namespace {

// After running out of descriptors or memory, accepting pauses this long
// instead of spinning on a backlog it cannot serve.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The socket file a listener made, so that it removes that file and not
// one a successor has put in its place since.
struct created_socket_file {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace

class listener_state : public std::enable_shared_from_this<listener_state> {
public:
    using acceptor_type = asio::local::stream_protocol::acceptor;

    listener_state(lumo_queue_t queue, acceptor_type acceptor, lumo_client_handler_t on_client, std::string label,
                   std::unique_ptr<created_socket_file> created)
        : queue_(queue),
          acceptor_(std::move(acceptor)),
          on_client_(std::move(on_client)),
          label_(std::move(label)),
          created_(std::move(created)),
          pause_(lumo::queue::context_of(queue)) {}

    // Any thread.
    void start() {
        if (!lumo::queue::on_loop_thread(queue_)) {
            lumo::queue::post(queue_, [self = shared_from_this()] { self->start(); });
            return;
        }
        wait_for_clients();
    }

    size_t client_count() const { return client_count_.load(std::memory_order_relaxed); }

    // Loop only.
    void close() {
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
        auto clients = std::move(clients_);
        clients_.clear();
        client_count_.store(0, std::memory_order_relaxed);
        for (auto& [core, handle] : clients) {
            core->set_closed_hook(nullptr);
            core->close_after_flush();
            lumo_release(handle);
        }
        if (created_) {
            struct stat st {};
            if (::lstat(created_->path.c_str(), &st) == 0 && st.st_dev == created_->device &&
                st.st_ino == created_->inode) {
                ::unlink(created_->path.c_str());
            }
        }
        on_client_ = nullptr;
    }

private:
    void wait_for_clients() {
        if (closed_) return;
        acceptor_.async_wait(asio::socket_base::wait_read,
                             [self = shared_from_this()](const std::error_code& error) { self->on_ready(error); });
    }

    void on_ready(const std::error_code& error) {
        if (closed_ || error == asio::error::operation_aborted) return;
        if (error) {
            lumo_log_warning("lumo: listener %s stopped accepting: %s", label_, error.message());
            return;
        }
        // Take every client waiting in the backlog now.
        for (;;) {
            owned_fd fd(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (fd) {
                admit(std::move(fd));
                if (closed_) return;
                continue;
            }
            const int failure = errno;
            if (failure == EAGAIN || failure == EWOULDBLOCK) break;
            if (failure == EINTR || failure == ECONNABORTED) continue;
            lumo_log_warning("lumo: listener %s cannot accept a client: %s; pausing", label_, std::strerror(failure));
            pause_.expires_after(kAcceptPause);
            pause_.async_wait([self = shared_from_this()](const std::error_code& e) {
                if (!e) self->wait_for_clients();
            });
            return;
        }
        wait_for_clients();
    }

    void admit(owned_fd fd) {
        peer_credentials peer;
        switch (admit_peer(fd.get(), peer)) {
            case peer_admission::admitted:
                break;
            case peer_admission::unknown:
                lumo_log_warning("lumo: listener %s refused a client: its credentials are unknown", label_);
                return;
            case peer_admission::refused:
                lumo_log_warning("lumo: listener %s refused a client of uid %lld (pid %d): neither this user nor root",
                                 label_, static_cast<long long>(peer.uid), peer.pid);
                return;
        }
        std::string client_label = "client pid " + std::to_string(peer.pid) + " of " + label_;
        lumo_connection_t client = make_connection(queue_, fd.release(), peer, std::move(client_label),
                                                   connection_limits::from_settings(lumo_settings_get()));
        if (client == nullptr) return;
        connection_core* core = core_of(client);
        // Kept for this call: the handler below may destroy the listener,
        // which lets go of a client nobody else has retained.
        const std::shared_ptr<connection_core> keep = core->shared_from_this();
        clients_.emplace(core, client);
        client_count_.store(clients_.size(), std::memory_order_relaxed);
        // Once the client is gone (after its disconnect notice), the
        // listener lets go of it.
        core->set_closed_hook([weak = weak_from_this(), core] {
            if (auto self = weak.lock()) self->forget(core);
        });
        // The handler sets the client's handlers; reading starts only after.
        // It runs from a copy, so that destroying the listener inside it
        // does not destroy the closure while it runs.
        if (on_client_) {
            const lumo_client_handler_t on_client = on_client_;
            on_client(client);
        }
        if (!closed_) core->start();
    }

    void forget(connection_core* core) {
        auto found = clients_.find(core);
        if (found == clients_.end()) return;
        lumo_connection_t handle = found->second;
        clients_.erase(found);
        client_count_.store(clients_.size(), std::memory_order_relaxed);
        lumo_release(handle);
    }

    const lumo_queue_t queue_;
    acceptor_type acceptor_;
    lumo_client_handler_t on_client_;
    const std::string label_;
    const std::unique_ptr<created_socket_file> created_;
    asio::steady_timer pause_;
    bool closed_ = false;
    // The listener's own reference to each client it serves.
    std::unordered_map<connection_core*, lumo_connection_t> clients_;
    std::atomic<size_t> client_count_{0};
};

}  // namespace lumo::service

struct lumo_listener {
    std::shared_ptr<lumo::service::listener_state> state;
};

namespace lumo::service {

namespace {

lumo_listener_t make_listener(lumo_queue_t queue, owned_fd fd, const lumo_client_handler_t& on_client,
                              std::string label, std::unique_ptr<created_socket_file> created) {
    if (queue == nullptr) queue = lumo_get_main_queue();
    listener_state::acceptor_type acceptor(lumo::queue::context_of(queue));
    std::error_code error;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), error);
    if (!error) {
        fd.release();  // the acceptor closes it from now on
        acceptor.non_blocking(true, error);
    }
    if (error) {
        lumo_log_warning("lumo: cannot listen as %s: %s", label, error.message());
        acceptor.close(error);
        fd.reset();
        if (created) ::unlink(created->path.c_str());
        return nullptr;
    }
    auto listener = std::make_unique<lumo_listener>();
    listener->state = std::make_shared<listener_state>(queue, std::move(acceptor), on_client, std::move(label),
                                                       std::move(created));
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
    errno = 0;
    const long long pid = std::strtoll(pid_text, &end, 10);
    const bool pid_ok = errno == 0 && end != pid_text && *end == '\0' && pid == static_cast<long long>(::getpid());
    if (!pid_ok) return false;
    errno = 0;
    const long long fds = std::strtoll(fds_text, &end, 10);
    const bool fds_ok = errno == 0 && end != fds_text && *end == '\0' && fds >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return fds_ok;
}

std::string bound_path(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
        return "an activated socket";
    }
    return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}

}  // namespace

}  // namespace lumo::service

using namespace lumo::service;

lumo_listener_t lumo_listener_create(const char* service_name, lumo_queue_t queue,
                                     const lumo_client_handler_t& on_client) {
    std::string path;
    if (!socket_path_for_service(service_name, "listen as", path)) return nullptr;
    owned_fd fd;
    std::string why;
    if (!listen_at_path(path, fd, why)) {
        lumo_log_warning("lumo: cannot listen as service %s at %s: %s", service_name, path, why);
        return nullptr;
    }
    auto created = std::make_unique<created_socket_file>();
    created->path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        created->device = st.st_dev;
        created->inode = st.st_ino;
    }
    return make_listener(queue, std::move(fd), on_client, service_name, std::move(created));
}

lumo_listener_t lumo_listener_create_activated(lumo_queue_t queue, const lumo_client_handler_t& on_client) {
    if (!activation_offered()) return nullptr;
    // The first handed-over descriptor is always 3.
    constexpr int kFirstActivatedFd = 3;
    std::string why;
    if (!is_listening_unix_stream(kFirstActivatedFd, why)) {
        lumo_log_warning("lumo: the activated socket (fd 3) is unusable: %s", why);
        return nullptr;
    }
    const int flags = ::fcntl(kFirstActivatedFd, F_GETFD);
    if (flags >= 0) (void)::fcntl(kFirstActivatedFd, F_SETFD, flags | FD_CLOEXEC);
    return make_listener(queue, owned_fd(kFirstActivatedFd), on_client, bound_path(kFirstActivatedFd), nullptr);
}

size_t lumo_listener_get_client_count(lumo_listener_t listener) {
    return listener != nullptr ? listener->state->client_count() : 0;
}

void lumo_listener_destroy(lumo_listener_t listener) {
    std::unique_ptr<lumo_listener> owned(listener);
    if (owned) owned->state->close();
}
