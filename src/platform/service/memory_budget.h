// SPDX-License-Identifier: Apache-2.0
// One bound on the sum of what a serving process holds for its peers: the
// unsent replies and frames begun of its listener's clients, and whatever a
// program keeps for them beside (the agent's monitor queues). Each peer is
// bounded on its own already (LUMO_MAX_QUEUED_BYTES, LUMO_MAX_FRAME_BYTES);
// a crowd of them is not, and a thousand peers of the same user at their
// bounds would take gigabytes.
//
// Two kinds of holder take from it:
//   * an account (a connection) holds what it has allocated already and
//     cannot refuse: past the limit, the account holding the most is told
//     to shed (it closes), until what is left fits;
//   * a share (a queue that can drop what does not fit) takes only what
//     fits both its own most and the budget, and is never told to shed.
//
// Threads: every call, from any thread. The counts are atomic; the list of
// accounts, consulted only when the limit is passed, is under a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lumo::service {

class memory_account;

// What a shed account is told, for its warning: what it held when it was
// chosen, what the holders not told before it held then (those told are on
// their way out), and the limit.
struct shed_notice {
    uint64_t held = 0;
    uint64_t all_held = 0;
    uint64_t limit = 0;
};

class memory_budget {
public:
    explicit memory_budget(uint64_t limit) : limit_(limit) {}
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    uint64_t limit() const { return limit_; }
    // Held now by every account and share.
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    // The most held at once since the budget was made.
    uint64_t most_held() const { return most_held_.load(std::memory_order_relaxed); }
    // Accounts that closed when told to shed.
    uint64_t closed() const { return closed_.load(std::memory_order_relaxed); }
    // Bytes that shares were refused.
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

    // An account told to shed counts its close here, when it closes (one
    // that was going away anyway does not).
    void count_close() { closed_.fetch_add(1, std::memory_order_relaxed); }

private:
    friend class memory_account;
    friend class memory_share;

    void add(uint64_t bytes);
    void remove(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    // A share gives back what it took.
    void remove_shared(uint64_t bytes) {
        shares_held_.fetch_sub(bytes, std::memory_order_relaxed);
        remove(bytes);
    }
    // Takes `bytes` when the sum stays within the limit; false: nothing taken.
    bool try_add(uint64_t bytes);
    // Past the limit: tells the accounts holding the most to shed until what
    // the others and the shares hold fits. What those told already hold
    // counts as going, so that one account closing is not taken for room
    // still needed by every other that grows meanwhile.
    void make_room();

    void enrol(memory_account* account);
    void leave(memory_account* account);

    const uint64_t limit_;
    std::atomic<uint64_t> held_{0};
    std::atomic<uint64_t> most_held_{0};
    std::atomic<uint64_t> closed_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> shares_held_{0};  // of held_, what the shares hold

    std::mutex mutex_;
    std::vector<memory_account*> accounts_;  // guarded by mutex_
    // make_room's reading of the accounts not told, kept to spare a heap
    // call each time; guarded by mutex_.
    std::vector<std::pair<memory_account*, uint64_t>> holdings_;
};

// A holder that cannot refuse (a connection's buffers, already allocated).
class memory_account {
public:
    // Runs when the budget needs room and this account holds the most of
    // those not told yet: it must give up what it holds, soon. Called on
    // whichever thread found the budget spent (inside the adjust() that
    // passed the limit), never under a lock of the budget's; at most once
    // per account. It may give up at once when that thread is its own.
    using shed_handler = std::function<void(const shed_notice&)>;

    memory_account(std::shared_ptr<memory_budget> budget, shed_handler shed);
    // Gives back what it holds.
    ~memory_account();
    memory_account(const memory_account&) = delete;
    memory_account& operator=(const memory_account&) = delete;

    // What it holds changes by `delta` (bytes; negative: given back). Any
    // thread, at once with others, as long as no caller gives back more
    // than it took.
    void adjust(int64_t delta);
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    memory_budget& budget() const { return *budget_; }

private:
    friend class memory_budget;

    const std::shared_ptr<memory_budget> budget_;
    const shed_handler shed_;
    std::atomic<uint64_t> held_{0};
    bool told_ = false;  // chosen to shed; guarded by the budget's mutex
    size_t index_ = 0;   // in the budget's accounts_; guarded by its mutex
};

// A holder that does without what does not fit (a queue that drops).
class memory_share {
public:
    // `most`: the bytes this share may hold at once, whatever room the
    // budget has.
    memory_share(std::shared_ptr<memory_budget> budget, uint64_t most) : budget_(std::move(budget)), most_(most) {}
    ~memory_share() { budget_->remove_shared(held_.exchange(0, std::memory_order_relaxed)); }
    memory_share(const memory_share&) = delete;
    memory_share& operator=(const memory_share&) = delete;

    // Takes `bytes` when they fit the share's most and the budget; false:
    // nothing was taken (and the refusal is counted).
    bool take(uint64_t bytes);
    // Gives back `bytes` taken before (never more than it holds).
    void give_back(uint64_t bytes);
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    uint64_t most() const { return most_; }

private:
    const std::shared_ptr<memory_budget> budget_;
    const uint64_t most_;
    std::atomic<uint64_t> held_{0};
};

// The heap bytes a string holds (none while its text fits inside it).
inline size_t heap_bytes(const std::string& text) {
    // Not constexpr: libstdc++'s empty string is no constant expression for
    // clang; the compiler folds it all the same.
    const size_t inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? text.capacity() + 1 : 0;
}

// Counts into `account` the change of what `text` holds since `counted`,
// which it then updates.
inline void count_string(memory_account& account, const std::string& text, size_t& counted) {
    const size_t now = heap_bytes(text);
    if (now == counted) return;
    account.adjust(static_cast<int64_t>(now) - static_cast<int64_t>(counted));
    counted = now;
}

}  // namespace lumo::service

// The handles of lumo/lumo_memory_budget.h.
struct lumo_memory_budget {
    std::shared_ptr<lumo::service::memory_budget> state;
};
struct lumo_memory_share {
    lumo_memory_share(std::shared_ptr<lumo::service::memory_budget> budget, uint64_t most)
        : state(std::move(budget), most) {}
    lumo::service::memory_share state;
};
