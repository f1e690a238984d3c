// SPDX-License-Identifier: Apache-2.0
// Reading the policy file again (SIGHUP) on a thread of its own, so that
// parsing a large policy never stalls the main queue (the listener, and the
// clients when they are served there) or the worker loops: they go on
// answering from the policy in force, which is replaced whole, on the main
// queue, once the new one is parsed and checked.
//
// Threads: every call, and the handler, on the main queue's thread. A
// request that comes while a read is under way is not lost: one more read
// follows it, so the file's latest text is the one that ends in force. The
// service manager hears RELOADING=1 from the first request until the
// handler has run (service_notify.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "policy.h"
#include "service_notify.h"

namespace velk::agent {

class policy_reloader {
public:
    // Gets each read's result on the main queue: the new policy, or null and
    // the error that kept it out.
    using result_handler = std::function<void(std::shared_ptr<const policy> fresh, const std::string& error)>;

    policy_reloader(std::string path, result_handler on_result);
    // Waits for a read under way; its result is dropped.
    ~policy_reloader();
    policy_reloader(const policy_reloader&) = delete;
    policy_reloader& operator=(const policy_reloader&) = delete;

    // Reads the file again, or once more after the read under way.
    void request();

private:
    struct shared;
    void start_read();
    void finish_read(std::shared_ptr<const policy> fresh, const std::string& error);

    const std::string path_;
    const result_handler on_result_;
    // What the reading thread and the closure it posts share with this
    // object, which may be gone by the time the closure runs.
    std::shared_ptr<shared> shared_;
    std::thread reader_;
    bool reading_ = false;
    bool again_ = false;  // a request came during the read
    std::unique_ptr<reload_notice> notice_;  // from the first request to the result
};

}  // namespace velk::agent
