// SPDX-License-Identifier: Apache-2.0
// The handlers one read of a connection finds, run once that read's frames
// are all taken apart, in arrival order, in the same turn: replies (already
// out of the pending table) and received messages. Two lists trade places
// at each run, so that a steady stream reuses their memory (up to
// kKeptItems). Not thread-safe: the connection's loop owns it.
#pragma once

#include <utility>
#include <vector>

#include "lumo/lumo_ref.h"
#include "lumo/lumo_reply_callback.h"

namespace lumo::service {

class ready_handlers {
public:
    // A message's handler is looked up only when it runs, so that a cancel
    // or a new handler set by an earlier one is honoured.
    struct item {
        bool is_message = false;
        lumo_reply_callback reply_handler;  // replies only
        lumo_ref object;
    };

    bool empty() const { return ready_.empty(); }
    // The room both lists hold, in bytes (what a connection counts into its
    // memory budget).
    size_t held_bytes() const { return (ready_.capacity() + spare_.capacity()) * sizeof(item); }
    // Made empty in the list and filled, rather than emplaced from the
    // parts: clang before 16 cannot initialise an aggregate from
    // parentheses, and the handler still moves once.
    void add_message(lumo_ref message) {
        item& added = ready_.emplace_back();
        added.is_message = true;
        added.object = std::move(message);
    }
    void add_reply(lumo_reply_callback&& handler, lumo_ref result) {
        item& added = ready_.emplace_back();
        added.reply_handler = std::move(handler);
        added.object = std::move(result);
    }
    // A reply's item, empty, for its handler to be moved straight into from
    // the pending table and its result set: the handler moves once, not
    // out of the table and into the list. drop_last takes it back (the
    // reply goes to another queue).
    item& add_reply_slot() { return ready_.emplace_back(); }
    void drop_last() { ready_.pop_back(); }

    // Takes the list out first, so that nothing run can touch the batch
    // being run (what is added meanwhile waits for the next run), then for
    // each item, oldest first: run(item), drops what it holds (what its
    // handler captured goes now, as with a posted closure), after_each().
    template <class Run, class After>
    void run(Run&& run, After&& after_each) {
        std::vector<item> batch;
        batch.swap(ready_);
        ready_.swap(spare_);
        for (item& each : batch) {
            run(each);
            each = item{};
            after_each();
        }
        batch.clear();
        if (batch.capacity() > kKeptItems) {
            std::vector<item>().swap(batch);
        } else if (spare_.capacity() < batch.capacity()) {
            spare_.swap(batch);
        }
    }

    // Items a list keeps room for between runs: a batch as long as a busy
    // client's (a few hundred requests in flight), so that a steady stream
    // makes no heap call. A longer one (a burst of small frames, up to a
    // turn's reads of them) gives its room back once run, or every
    // connection that ever had one would keep it, unseen by any bound.
    static constexpr size_t kKeptItems = 1024;

private:
    std::vector<item> ready_;
    std::vector<item> spare_;  // kept for its capacity
};

}  // namespace lumo::service
