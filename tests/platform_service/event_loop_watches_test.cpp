// SPDX-License-Identifier: Apache-2.0
// The event loop's watches, on eventfds in the loop's own epoll set: each
// event reaches the handler of the watch it was taken for, or nobody.
//   - An event taken for a watch that an earlier handler of the same look
//     removed is dropped, also when a new watch has taken the removed one's
//     slot (or its descriptor number) meanwhile.
//   - A handler that unwatches itself keeps what it captured until its call
//     returns (nested runs of the loop included), and is never called again.
//   - An id once unwatched names nothing: unwatching it again, or asking
//     for writability under it, touches nobody's watch.
//   - Many watches made and removed, slots reused and the table grown
//     (inside a handler too), each keep routing to their own handler.
// Each case plays its script on a bench that checks, at every call, what
// holds whatever the case: a handler runs only while watched, never in the
// look that found its watch new (that event was another's), only when its
// own descriptor is ready, and with its captures alive to the end of the
// call. After the script each handler's count of calls is the one its case
// expects; a removed watch's handler is let go; and one more round over
// every descriptor still open reaches each watched one once and no other.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queue/event_loop.h"

namespace {

using lumo::queue::event_loop;

class watch_bench;
// Runs inside a handler's call, numbered from 1.
using action = std::function<void(watch_bench&, int call)>;

// What a handler captures: memory of its own, touched again once the
// handler's action is done, so that a handler let go while it runs is a use
// after free (which ASan reports), and which the bench sees go through a
// weak reference (which any build checks).
struct captured {
    std::string name;
    std::vector<uint64_t> looks;
};

class watch_bench {
public:
    watch_bench() = default;
    watch_bench(const watch_bench&) = delete;
    watch_bench& operator=(const watch_bench&) = delete;
    ~watch_bench() {
        for (auto& [name, p] : parties_) {
            if (p.live) loop_.unwatch(p.id);
            if (p.fd >= 0) ::close(p.fd);
        }
    }

    // Watches a fresh eventfd, not yet ready, as `name`, whose handler is to
    // be called `expected` times by the end of the script; `act` runs in
    // each of its calls.
    void watch(const std::string& name, int expected, action act = {}) {
        ASSERT_EQ(parties_.count(name), 0u) << name;
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        party& p = parties_[name];
        p.fd = fd;
        p.expected = expected;
        p.act = std::move(act);
        p.watched_in_look = event_loop::looks_of_this_thread();
        auto state = std::make_shared<captured>();
        state->name = name;
        p.captures = state;
        p.id = loop_.watch(fd, [this, state](uint32_t events) { on_event(state, events); });
        ASSERT_NE(p.id, 0u) << name;
        p.live = true;
        EXPECT_TRUE(ids_.insert(p.id).second) << name << ": an id handed out before, named again";
    }
    // Raises `name`'s eventfd. The set reports descriptors in the order they
    // became ready, so the first raised runs first in the look that takes them.
    void ready(const std::string& name) {
        const uint64_t one = 1;
        ASSERT_EQ(::write(at(name).fd, &one, sizeof one), static_cast<ssize_t>(sizeof one)) << name;
    }
    void unwatch(const std::string& name) {
        party& p = at(name);
        p.live = false;
        loop_.unwatch(p.id);
    }
    // Unwatches `name` and closes its descriptor, whose number the next
    // descriptor made takes.
    void close(const std::string& name) {
        unwatch(name);
        party& p = at(name);
        ::close(p.fd);
        p.fd = -1;
    }
    // Runs the loop until a look that does not wait finds nothing.
    void settle() {
        const event_loop::clock::time_point past{};
        for (int runs = 0; loop_.run_one(&past) == 1; ++runs) {
            if (runs == kMostRuns) {
                ADD_FAILURE() << "the loop still had work after " << kMostRuns << " handlers";
                return;
            }
        }
    }

    event_loop& loop() { return loop_; }
    uint64_t id_of(const std::string& name) { return at(name).id; }
    int fd_of(const std::string& name) { return at(name).fd; }
    int calls_of(const std::string& name) { return at(name).calls; }

    // The counts the script expects; then the round over every descriptor
    // still open.
    void finish() {
        for (auto& [name, p] : parties_) {
            EXPECT_EQ(p.calls, p.expected) << name << ": calls of its handler";
            // A watch gone lets its handler go (a connection's handler holds
            // the connection); a watch kept holds it.
            EXPECT_EQ(p.captures.expired(), !p.live) << name << (p.live ? ": a watched handler was let go"
                                                                          : ": a removed watch's handler is still held");
        }
        for (auto& [name, p] : parties_) {
            if (p.fd < 0) continue;
            p.act = {};
            p.expected = p.calls + (p.live ? 1 : 0);
            ready(name);
        }
        settle();
        for (auto& [name, p] : parties_) EXPECT_EQ(p.calls, p.expected) << name << ": calls in the last round";
    }

private:
    static constexpr int kMostRuns = 100000;

    struct party {
        int fd = -1;
        uint64_t id = 0;
        bool live = false;
        int expected = 0;
        int calls = 0;
        uint64_t watched_in_look = 0;
        action act;
        std::weak_ptr<captured> captures;
    };

    party& at(const std::string& name) {
        const auto found = parties_.find(name);
        if (found == parties_.end()) {
            ADD_FAILURE() << "no watch " << name;
            std::abort();
        }
        return found->second;
    }

    // `state` is the handler's own capture: gone with the handler.
    void on_event(const std::shared_ptr<captured>& state, uint32_t events) {
        const std::string name = state->name;
        party& p = at(name);
        const uint64_t look = event_loop::looks_of_this_thread();
        EXPECT_TRUE(p.live) << name << ": called after its watch was removed";
        EXPECT_GT(look, p.watched_in_look) << name << ": called in the look that found its watch new, for another's event";
        EXPECT_NE(events & EPOLLIN, 0u) << name << ": events " << events;
        uint64_t count = 0;
        EXPECT_EQ(::read(p.fd, &count, sizeof count), static_cast<ssize_t>(sizeof count))
            << name << ": called while its descriptor was not ready, for another's event";
        ++p.calls;
        if (p.act) {
            const action act = p.act;
            act(*this, p.calls);
        }
        // Whatever the action did (unwatched this very watch, ran the loop,
        // made watches), the call's captures are still there.
        EXPECT_FALSE(p.captures.expired()) << name << ": its handler was let go while it ran";
        state->looks.push_back(look);
    }

    std::map<std::string, party> parties_;
    std::set<uint64_t> ids_;  // every id handed out
    event_loop loop_;
};

struct watch_case {
    const char* name;
    void (*play)(watch_bench&);
};

// Named in a failure's report.
void PrintTo(const watch_case& c, std::ostream* out) { *out << c.name; }

std::string case_name(const ::testing::TestParamInfo<watch_case>& info) { return info.param.name; }

class EventLoopWatches : public ::testing::TestWithParam<watch_case> {};

TEST_P(EventLoopWatches, EachEventReachesItsOwnWatchOrNobody) {
    watch_bench bench;
    GetParam().play(bench);
    bench.finish();
}

// An earlier handler of one look removes a watch whose event the look took.
const watch_case kRemovedInTheSameLook[] = {
    {"UnwatchedByAnEarlierHandler",
     [](watch_bench& b) {
         b.watch("a", 0);
         b.watch("b", 1, [](watch_bench& b, int) { b.unwatch("a"); });
         b.ready("b");
         b.ready("a");
         b.settle();
     }},
    {"ItsSlotTakenByANewWatch",
     [](watch_bench& b) {
         b.watch("a", 0);
         b.watch("b", 1, [](watch_bench& b, int) {
             const uint64_t removed = b.id_of("a");
             b.unwatch("a");
             b.watch("c", 0);
             // The table's slot is the id's low half.
             EXPECT_EQ(static_cast<uint32_t>(b.id_of("c")), static_cast<uint32_t>(removed))
                 << "the new watch did not take the freed slot: this case no longer shows its fault";
         });
         b.ready("b");
         b.ready("a");
         b.settle();
     }},
    {"ItsSlotTakenByANewWatchThatIsReadyItself",
     [](watch_bench& b) {
         b.watch("a", 0);
         b.watch("b", 1, [](watch_bench& b, int) {
             b.unwatch("a");
             b.watch("c", 1);
             b.ready("c");
         });
         b.ready("b");
         b.ready("a");
         b.settle();
     }},
    {"ItsDescriptorClosedAndItsNumberWatchedAgain",
     [](watch_bench& b) {
         b.watch("a", 0);
         b.watch("b", 1, [](watch_bench& b, int) {
             const int number = b.fd_of("a");
             b.close("a");
             b.watch("c", 0);
             EXPECT_EQ(b.fd_of("c"), number) << "the new descriptor did not take the closed one's number";
         });
         b.ready("b");
         b.ready("a");
         b.settle();
     }},
    {"ItsSlotTakenAndFreedAndTakenAgain",
     [](watch_bench& b) {
         b.watch("a", 0);
         b.watch("b", 1, [](watch_bench& b, int) {
             b.unwatch("a");
             b.watch("c", 0);
             b.unwatch("c");
             b.watch("d", 0);
         });
         b.ready("b");
         b.ready("a");
         b.settle();
     }},
    {"AStaleIdUnwatchedInTheSameLookLeavesTheNewWatch",
     [](watch_bench& b) {
         b.watch("a", 0);
         b.watch("b", 1, [](watch_bench& b, int) {
             const uint64_t removed = b.id_of("a");
             b.unwatch("a");
             b.watch("c", 0);
             b.loop().unwatch(removed);
         });
         b.ready("b");
         b.ready("a");
         b.settle();
     }},
};
INSTANTIATE_TEST_SUITE_P(RemovedInTheSameLook, EventLoopWatches, ::testing::ValuesIn(kRemovedInTheSameLook), case_name);

// A handler unwatches its own watch inside its call.
const watch_case kUnwatchedByItsOwnHandler[] = {
    {"KeepsItsCapturesToTheEndOfTheCall",
     [](watch_bench& b) {
         b.watch("a", 1, [](watch_bench& b, int) { b.unwatch("a"); });
         b.ready("a");
         b.settle();
     }},
    {"AndWatchesANewDescriptorInTheSameCall",
     [](watch_bench& b) {
         b.watch("a", 1, [](watch_bench& b, int) {
             b.unwatch("a");
             b.watch("c", 1);
             b.ready("c");
         });
         b.ready("a");
         b.settle();
     }},
    {"TwiceAndItsSlotIsGivenToOneNewWatchOnly",
     [](watch_bench& b) {
         b.watch("a", 1, [](watch_bench& b, int) {
             b.unwatch("a");
             b.loop().unwatch(b.id_of("a"));
         });
         b.ready("a");
         b.settle();
         b.watch("c", 1);
         b.watch("d", 1);
         EXPECT_NE(static_cast<uint32_t>(b.id_of("c")), static_cast<uint32_t>(b.id_of("d")));
         b.ready("c");
         b.ready("d");
         b.settle();
     }},
    {"InANestedCallWhileItsOuterCallRuns",
     [](watch_bench& b) {
         b.watch("a", 2, [](watch_bench& b, int call) {
             if (call == 1) {
                 // Ready again, and the loop run from inside the call: the
                 // second call, nested, unwatches.
                 b.ready("a");
                 b.settle();
                 EXPECT_EQ(b.calls_of("a"), 2);
             } else {
                 b.unwatch("a");
             }
         });
         b.ready("a");
         b.settle();
     }},
    {"ByAnotherHandlerWhileItsCallRuns",
     [](watch_bench& b) {
         b.watch("a", 1, [](watch_bench& b, int) {
             b.ready("b");
             b.settle();
             EXPECT_EQ(b.calls_of("b"), 1);
         });
         b.watch("b", 1, [](watch_bench& b, int) { b.unwatch("a"); });
         b.ready("a");
         b.settle();
     }},
};
INSTANTIATE_TEST_SUITE_P(UnwatchedByItsOwnHandler, EventLoopWatches, ::testing::ValuesIn(kUnwatchedByItsOwnHandler),
                         case_name);

// An id used again after its watch was removed.
const watch_case kStaleIds[] = {
    {"UnwatchedTwiceThenTwoNewWatches",
     [](watch_bench& b) {
         b.watch("a", 0);
         const uint64_t removed = b.id_of("a");
         b.unwatch("a");
         b.loop().unwatch(removed);
         b.watch("c", 1);
         b.watch("d", 1);
         EXPECT_NE(static_cast<uint32_t>(b.id_of("c")), static_cast<uint32_t>(b.id_of("d")));
         b.ready("c");
         b.ready("d");
         b.settle();
     }},
    {"UsedAfterANewWatchTookItsSlot",
     [](watch_bench& b) {
         b.watch("a", 0);
         const uint64_t removed = b.id_of("a");
         b.unwatch("a");
         b.watch("c", 1);
         EXPECT_EQ(static_cast<uint32_t>(b.id_of("c")), static_cast<uint32_t>(removed))
             << "the new watch did not take the freed slot: this case no longer shows its fault";
         EXPECT_FALSE(b.loop().want_writable(removed, true));
         b.loop().unwatch(removed);
         b.ready("c");
         b.settle();
     }},
    {"NeverHandedOutAgainThroughManyReusesOfOneSlot",
     [](watch_bench& b) {
         // The bench refuses an id it handed out before; each removed one,
         // used again, leaves the watch after it alone.
         b.watch("kept", 1);
         for (int round = 0; round < 1000; ++round) {
             const std::string name = "w" + std::to_string(round);
             b.watch(name, 0);
             const uint64_t removed = b.id_of(name);
             b.close(name);
             b.loop().unwatch(removed);
             EXPECT_FALSE(b.loop().want_writable(removed, true));
         }
         b.ready("kept");
         b.settle();
     }},
};
INSTANTIATE_TEST_SUITE_P(StaleIds, EventLoopWatches, ::testing::ValuesIn(kStaleIds), case_name);

// Enough watches for several looks (a look takes at most 64 events), made
// and removed so that slots are reused and the table grows.
constexpr int kMany = 200;

const watch_case kManyWatches[] = {
    {"MadeRemovedAndMadeAgainEachRouteToTheirOwn",
     [](watch_bench& b) {
         for (int i = 0; i < kMany; ++i) b.watch("w" + std::to_string(i), i % 3 == 0 ? 0 : 1);
         for (int i = 0; i < kMany; i += 3) b.unwatch("w" + std::to_string(i));
         // Into the freed slots, then past the table's end.
         for (int i = 0; i < kMany / 2; ++i) b.watch("n" + std::to_string(i), 1);
         // Raised in an order of their own, removed ones among them.
         for (int i = 0; i < kMany; ++i) b.ready("w" + std::to_string((i * 7) % kMany));
         for (int i = kMany / 2 - 1; i >= 0; --i) b.ready("n" + std::to_string(i));
         b.settle();
     }},
    {"RemovedByEarlierHandlersOfTheirLookWhileNewOnesTakeTheSlots",
     [](watch_bench& b) {
         // Each even watch's handler removes the odd one after it, whose
         // event the same look took, and makes a new watch in its slot.
         for (int i = 0; i < 60; i += 2) {
             const std::string odd = "w" + std::to_string(i + 1);
             const std::string fresh = "n" + std::to_string(i + 1);
             b.watch("w" + std::to_string(i), 1, [odd, fresh](watch_bench& b, int) {
                 b.unwatch(odd);
                 b.watch(fresh, 0);
             });
             b.watch(odd, 0);
         }
         for (int i = 0; i < 60; ++i) b.ready("w" + std::to_string(i));
         b.settle();
     }},
    {"MadeByAHandlerThatGrowsTheTableAndUnwatchesItself",
     [](watch_bench& b) {
         b.watch("a", 1, [](watch_bench& b, int) {
             for (int i = 0; i < kMany; ++i) {
                 const std::string name = "g" + std::to_string(i);
                 b.watch(name, 1);
                 b.ready(name);
             }
             b.unwatch("a");
         });
         b.ready("a");
         b.settle();
     }},
};
INSTANTIATE_TEST_SUITE_P(ManyWatches, EventLoopWatches, ::testing::ValuesIn(kManyWatches), case_name);

}  // namespace
