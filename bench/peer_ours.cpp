// SPDX-License-Identifier: Apache-2.0
// The library as an application uses it: VelkMessageServicesCenter's
// requestRoutingForMessageGuid (a message GUID, no chat) against the agent
// that serves the service directory in LUMO_SERVICE_DIR.
//
//   velk_bench_ours client|many ... (bench_driver.h; --address is not used)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "bench_driver.h"
#include "bench_measure.h"
#include "bench_messages.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_queue_turn.h"

namespace {

using velk::bench::check;
using velk::bench::kCallbackInterval;
using velk::bench::kMessageGuid;

bool is_typical(lumo_object_t routing, double interval) {
    return routing != nullptr && interval == static_cast<double>(kCallbackInterval);
}

// Runs the main queue until `done`, aborting after the hang guard: the
// handlers still outstanding refer to the caller's frame.
template <class Done>
void run_until(const Done& done) {
    check(lumo_main_queue_run_until(done, velk::bench::kReplyHangGuardSeconds), "no answer from the agent");
}

class library_client : public velk::bench::transport {
public:
    library_client() : center_(VelkMessageServicesCenter::sharedInstance()) {}

    void round_trip() override {
        bool answered = false;
        center_->requestRoutingForMessageGuid(kMessageGuid, nullptr, 0, [&answered](lumo_object_t routing, double interval) {
            check(is_typical(routing, interval), "the agent's answer is not the typical one");
            answered = true;
        });
        run_until([&answered] { return answered; });
    }

    void pipelined(size_t count, size_t in_flight) override {
        stream s{center_};
        s.to_send = count;
        for (size_t i = 0; i < in_flight && s.to_send > 0; ++i) s.send_one();
        const stream* self = &s;
        run_until([self] { return self->outstanding == 0 && self->to_send == 0; });
    }

    size_t windowed(size_t in_flight, int64_t start, int64_t end) override {
        stream s{center_};
        s.windowed = true;
        s.start = start;
        s.end = end;
        for (size_t i = 0; i < in_flight; ++i) s.send_one();
        // Bounded by the window plus the hang guard, and by the alarm.
        const double seconds = static_cast<double>(end - velk::bench::monotonic_ns()) * 1e-9 +
                               velk::bench::kReplyHangGuardSeconds;
        const stream* self = &s;
        check(lumo_main_queue_run_until([self] { return self->outstanding == 0; }, seconds),
              "answers missing at the end");
        return s.counted;
    }

private:
    // A stream of requests, each answer sending the next. Its completion
    // captures only a pointer to it, so that std::function keeps it in
    // place and the copy each request makes of it calls no heap, as an
    // application's small completion would.
    struct stream {
        VelkMessageServicesCenter* center;
        VelkMessageServicesCompletion on_answer;
        size_t to_send = 0;
        size_t outstanding = 0;
        // The many-connections window: answers counted in [start, end),
        // no request sent after it.
        bool windowed = false;
        int64_t start = 0;
        int64_t end = 0;
        size_t counted = 0;
        // One clock read per wake-up of the main queue: the answers of one
        // read share their time, as the raw peers time a read's replies.
        uint64_t turn = 0;
        int64_t now = 0;

        explicit stream(VelkMessageServicesCenter* c) : center(c) {
            stream* self = this;
            on_answer = [self](lumo_object_t routing, double interval) { self->answered(routing, interval); };
        }
        stream(const stream&) = delete;
        stream& operator=(const stream&) = delete;

        void send_one() {
            if (!windowed) --to_send;
            ++outstanding;
            center->requestRoutingForMessageGuid(kMessageGuid, nullptr, 0, on_answer);
        }
        void answered(lumo_object_t routing, double interval) {
            check(is_typical(routing, interval), "the agent's answer is not the typical one");
            --outstanding;
            if (!windowed) {
                if (to_send > 0) send_one();
                return;
            }
            const uint64_t this_turn = lumo_queue_get_turn();
            if (this_turn != turn || this_turn == 0) {
                turn = this_turn;
                now = velk::bench::monotonic_ns();
            }
            if (now >= start && now < end) ++counted;
            if (now < end) send_one();
        }
    };

private:
    VelkMessageServicesCenter* center_;
};

}  // namespace

int main(int argc, char** argv) {
    return velk::bench::peer_main(
        argc, argv, "usage: velk_bench_ours client ... | many ... (bench_driver.h)\n",
        [](const std::vector<std::string>&) {},
        [](const velk::bench::client_plan&) {
            return std::unique_ptr<velk::bench::transport>(std::make_unique<library_client>());
        });
}
