// SPDX-License-Identifier: Apache-2.0
#include "policy_reloader.h"

#include <utility>

#include "lumo/lumo.h"
#include "policy_parser.h"

namespace velk::agent {

struct policy_reloader::shared {
    // Cleared (on the main queue) when the reloader goes, so that a result
    // posted before then is dropped.
    policy_reloader* owner;
};

policy_reloader::policy_reloader(std::string path, result_handler on_result)
    : path_(std::move(path)), on_result_(std::move(on_result)), shared_(std::make_shared<shared>(shared{this})) {}

policy_reloader::~policy_reloader() {
    shared_->owner = nullptr;
    if (reader_.joinable()) reader_.join();
}

void policy_reloader::request() {
    if (!notice_) notice_ = std::make_unique<reload_notice>();
    if (reading_) {
        again_ = true;
        return;
    }
    start_read();
}

void policy_reloader::start_read() {
    // The last read's thread has posted its result and is ending, or ended.
    if (reader_.joinable()) reader_.join();
    reading_ = true;
    again_ = false;
    reader_ = std::thread([path = path_, state = shared_] {
        std::string error;
        std::shared_ptr<const policy> fresh = load_policy_file(path, error);
        lumo_queue_async(lumo_get_main_queue(), [state, fresh = std::move(fresh), error = std::move(error)] {
            if (state->owner != nullptr) state->owner->finish_read(fresh, error);
        });
    });
}

void policy_reloader::finish_read(std::shared_ptr<const policy> fresh, const std::string& error) {
    reading_ = false;
    if (again_) {
        // The file changed again meanwhile: only the latest text counts.
        start_read();
        return;
    }
    on_result_(std::move(fresh), error);
    notice_.reset();  // READY=1
}

}  // namespace velk::agent
