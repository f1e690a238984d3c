// SPDX-License-Identifier: Apache-2.0
#include "service/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace lumo::service {

namespace {

// How long a connect may wait for room in a full listen backlog. The caller
// may be the event loop itself, so it is short.
constexpr int kBacklogWaitMs = 1000;

bool make_address(const std::string& path, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

std::string error_text(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int connect_blocking(int fd, const sockaddr_un& address, socklen_t length) {
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

connect_result connect_to_path(const std::string& path, owned_fd& fd, std::string& why) {
    fd.reset();
    sockaddr_un address;
    socklen_t length = 0;
    if (!make_address(path, address, length)) {
        why = "socket path too long";
        return connect_result::failed;
    }
    owned_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) {
        why = error_text("socket", errno);
        return connect_result::failed;
    }
    // A blocking connect with a send timeout waits for room in a full
    // backlog for at most that long, then fails with EAGAIN.
    timeval wait{};
    wait.tv_sec = kBacklogWaitMs / 1000;
    wait.tv_usec = (kBacklogWaitMs % 1000) * 1000;
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const int error = connect_blocking(s.get(), address, length);
    if (error != 0) {
        if (error == ENOENT) return connect_result::no_socket;
        if (error == ECONNREFUSED) {
            // A connect to a file that is no socket is refused as one to a
            // socket nobody accepts on; what is there tells them apart (as
            // the connect saw it, through a symbolic link).
            struct stat st {};
            const bool other_kind = ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode);
            return other_kind ? connect_result::not_a_socket : connect_result::stale_socket;
        }
        why = error == EAGAIN ? std::string("the service's backlog stayed full") : error_text("connect", error);
        return connect_result::failed;
    }
    timeval none{};
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (!set_non_blocking(s.get())) {
        why = error_text("fcntl", errno);
        return connect_result::failed;
    }
    fd = std::move(s);
    return connect_result::connected;
}

bool listen_at_path(const std::string& path, owned_fd& fd, std::string& why) {
    fd.reset();
    sockaddr_un address;
    socklen_t length = 0;
    if (!make_address(path, address, length)) {
        why = "socket path too long";
        return false;
    }
    owned_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) {
        why = error_text("socket", errno);
        return false;
    }
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EADDRINUSE) {
            why = error_text("bind", errno);
            return false;
        }
        // Something is there. Only a socket nobody answers on may go.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            why = "the path is taken by something that is not a socket";
            return false;
        }
        owned_fd probe;
        std::string probe_why;
        const connect_result answered = connect_to_path(path, probe, probe_why);
        if (answered == connect_result::connected) {
            why = "another process is already listening there";
            return false;
        }
        // Gone meanwhile, or still there and nobody accepting: stale.
        if (answered != connect_result::no_socket && answered != connect_result::stale_socket) {
            why = "cannot tell whether the socket there is stale (" + probe_why + ")";
            return false;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            why = error_text("unlink of the stale socket", errno);
            return false;
        }
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            why = error_text("bind", errno);
            return false;
        }
    }
    // The socket file takes its mode from the umask; only this user may
    // connect, whatever the umask. Before listen, so that nobody can
    // connect through a wider mode meanwhile (a connect to a socket that
    // does not listen yet is refused).
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        why = error_text("chmod", errno);
        ::unlink(path.c_str());
        return false;
    }
    if (::listen(s.get(), SOMAXCONN) != 0) {
        why = error_text("listen", errno);
        ::unlink(path.c_str());
        return false;
    }
    fd = std::move(s);
    return true;
}

bool is_listening_unix_stream(int fd, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        why = "not a socket";
        return false;
    }
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
        why = "not a Unix-domain socket";
        return false;
    }
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
        why = "not a stream socket";
        return false;
    }
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0) {
        why = "not listening";
        return false;
    }
    return true;
}

}  // namespace lumo::service
