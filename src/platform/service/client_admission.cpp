// SPDX-License-Identifier: Apache-2.0
#include "service/client_admission.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include "service/frame.h"

namespace lumo::service {

// Works out how many clients fit under the descriptor limit, and tells a client turned away why.
// The cap is the smaller of the setting and the room under the soft limit, and at least 1 when the
// limit decides. A limit of 1024 leaves room for 960; at 128 or below half is used, so 100 gives
// 50.
size_t client_cap(size_t setting, std::string& reason) {
    reason = "LUMO_MAX_CLIENTS";
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return setting;
    const rlim_t open_files = limit.rlim_cur;
    const size_t room = open_files > 2 * kDescriptorHeadroom ? static_cast<size_t>(open_files - kDescriptorHeadroom)
                                                             : static_cast<size_t>(open_files / 2);
    if (room >= setting) return setting;
    reason = "the open-file limit (" + std::to_string(static_cast<unsigned long long>(open_files)) + ", " +
             std::to_string(kDescriptorHeadroom) + " kept for other uses)";
    return room > 0 ? room : 1;
}

owned_fd open_reserve_descriptor() { return owned_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

std::string too_many_clients_text(size_t clients) { return "too many clients (" + std::to_string(clients) + ")"; }

void send_refusal(int fd, std::string_view reason) {
    const std::string bytes = refusal_frames(reason);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT keeps a full socket from blocking the listener even if the descriptor is in
        // blocking mode, and MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Gone, or full: the close alone tells it then. The peer reads what
        // was sent before it hears of the close.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace lumo::service
