// SPDX-License-Identifier: Apache-2.0
// The client role: `depth` requests in flight through the shared center,
// each completion checked against the request it belongs to.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "lumo/lumo_main_queue.h"
#include "platform/log_control.h"
#include "soak.h"

namespace velk::soak {

namespace {

using clock = std::chrono::steady_clock;

// After a request failed before it returned (no agent to connect to), wait
// this long before the next: the agent is being restarted, and asking in a
// tight loop would only burn the processor the agent needs to start.
constexpr auto no_agent_backoff = std::chrono::milliseconds(20);

// What a request expects back.
struct expectation {
    int64_t interval;
    // The routing dictionary's service text, or null for an expire request.
    const char* service;
};

class client {
public:
    explicit client(const client_options& options) : options_(options) {
        for (int k = 0; k < guid_count; ++k) {
            messages_[k] = message_guid(k);
            chats_[k] = chat_guid(k);
        }
    }

    int run() {
        // The library warns on every failure; count its warnings rather than
        // fill standard error with them during restarts. The capture is
        // emptied every report, so it holds at most a second's worth.
        lumo_log_capture_begin(true);
        const auto start = clock::now();
        const auto stop_issuing = start + seconds(options_.seconds);
        const auto give_up = stop_issuing + seconds(options_.drain_seconds);
        auto next_report = start + std::chrono::seconds(1);
        for (;;) {
            const auto now = clock::now();
            if (now >= give_up || (now >= stop_issuing && pending_.empty())) break;
            if (now >= stop_issuing) {
                // Draining: only what is in flight is left to come.
            } else if (now >= backoff_until_) {
                top_up();
            }
            wanted_ = false;
            const bool in_backoff = clock::now() < backoff_until_;
            lumo_main_queue_run_until([this] { return wanted_; }, in_backoff ? 0.005 : 0.05);
            if (clock::now() >= next_report) {
                report('S');
                next_report += std::chrono::seconds(1);
            }
        }
        report('F');
        lumo_log_capture_end();
        return 0;
    }

private:
    static clock::duration seconds(double s) {
        return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
    }

    void top_up() {
        while (pending_.size() < static_cast<size_t>(options_.depth) && clock::now() >= backoff_until_) issue();
    }

    void issue() {
        const uint64_t id = next_id_++;
        const int kind = static_cast<int>(id % 6);
        const int k = static_cast<int>((id / 6 + static_cast<uint64_t>(options_.index)) % guid_count);
        const char* message = messages_[k].c_str();
        const char* chat = chats_[k].c_str();
        expectation expected{};
        switch (kind) {
            case 0: expected = {route_default_interval, "default"}; break;
            case 1: expected = {route_message_interval_base + k, message}; break;  // the message entry wins
            case 2: expected = {route_chat_interval_base + k, chat}; break;
            case 3: expected = {route_default_interval, "default"}; break;
            case 4: expected = {expire_default_interval, nullptr}; break;
            default: expected = {expire_message_interval_base + k, nullptr}; break;
        }
        pending_.emplace(id, expected);
        ++counts_.issued;
        auto done = [this, id](lumo_object_t dictionary, double interval) { complete(id, dictionary, interval); };
        VelkMessageServicesCenter* center = VelkMessageServicesCenter::sharedInstance();
        issuing_ = true;
        synchronous_failure_ = false;
        switch (kind) {
            case 0: center->requestRoutingWithCompletion(done); break;
            case 1: center->requestRoutingForMessageGuid(message, chat, static_cast<uint32_t>(id), done); break;
            case 2: center->requestRoutingForMessageGuid(nullptr, chat, 7, done); break;
            case 3: center->requestRoutingForMessageGuid("soak-unknown", nullptr, 0, done); break;
            case 4: center->requestExpireStateWithCompletion(done); break;
            default: center->requestExpireStateForMessageGuid(message, done); break;
        }
        issuing_ = false;
        if (synchronous_failure_) backoff_until_ = clock::now() + no_agent_backoff;
    }

    void complete(uint64_t id, lumo_object_t dictionary, double interval) {
        auto found = pending_.find(id);
        if (found == pending_.end()) {
            ++counts_.twice;
            return;
        }
        const expectation expected = found->second;
        pending_.erase(found);
        wanted_ = true;
        if (dictionary == nullptr && interval == 0.0) {
            ++counts_.failed;
            if (issuing_) synchronous_failure_ = true;
        } else if (fits(expected, dictionary, interval)) {
            ++counts_.answered;
        } else {
            ++counts_.wrong;
        }
    }

    static bool fits(const expectation& expected, lumo_object_t dictionary, double interval) {
        if (dictionary == nullptr || interval != static_cast<double>(expected.interval)) return false;
        if (expected.service == nullptr) {
            return lumo_dictionary_get_value(dictionary, VelkMessageServicesExpireStateKey) != nullptr;
        }
        const char* service = lumo_dictionary_get_string(dictionary, VelkMessageServicesServiceKey);
        return service != nullptr && std::strcmp(service, expected.service) == 0;
    }

    void report(char tag) {
        counts_.warnings += lumo_log_capture_end().size();
        lumo_log_capture_begin(true);
        counts_.in_flight = pending_.size();
        counts_.rss_kb = rss_kb("self");
        counts_.fds = open_fds("self");
        std::printf("%s\n", format_counts(tag, counts_).c_str());
        std::fflush(stdout);
    }

    client_options options_;
    std::string messages_[guid_count];
    std::string chats_[guid_count];
    std::unordered_map<uint64_t, expectation> pending_;
    uint64_t next_id_ = 0;
    client_counts counts_;
    bool wanted_ = false;
    bool issuing_ = false;
    bool synchronous_failure_ = false;
    clock::time_point backoff_until_{};
};

}  // namespace

int run_client(const client_options& options) {
    // Every completion has come by the time run() returns, unless the run
    // gave up waiting; then the main queue does not run again, so the
    // callbacks still held cannot reach the client after it is gone.
    client soak_client(options);
    return soak_client.run();
}

}  // namespace velk::soak
