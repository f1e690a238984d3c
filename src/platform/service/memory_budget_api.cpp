// SPDX-License-Identifier: Apache-2.0
// The lumo_memory_budget_* and lumo_memory_share_* calls.
#include <memory>

#include "lumo/lumo_memory_budget.h"
#include "lumo/lumo_settings.h"
#include "service/memory_budget.h"

using lumo::service::memory_budget;

// Wraps the budget and its shares in heap-allocated handles for callers to create and destroy. A
// budget handle and each share made from it co-own one budget state, so either may be destroyed
// first. A limit of 0 takes the configured memory_budget_bytes.
lumo_memory_budget_t lumo_memory_budget_create(uint64_t limit_bytes) {
    const uint64_t limit = limit_bytes != 0 ? limit_bytes : lumo_settings_get().memory_budget_bytes;
    auto budget = std::make_unique<lumo_memory_budget>();
    budget->state = std::make_shared<memory_budget>(limit);
    return budget.release();
}

void lumo_memory_budget_destroy(lumo_memory_budget_t budget) { std::unique_ptr<lumo_memory_budget> owned(budget); }

lumo_memory_budget_figures lumo_memory_budget_get_figures(lumo_memory_budget_t budget) {
    lumo_memory_budget_figures figures{};
    if (budget == nullptr) return figures;
    // The counts are loaded one by one while other threads change them, so the figures need not
    // agree with each other.
    const memory_budget& state = *budget->state;
    figures.limit = state.limit();
    figures.held = state.held();
    figures.most_held = state.most_held();
    figures.closed = state.closed();
    figures.refused = state.refused();
    return figures;
}

lumo_memory_share_t lumo_memory_share_create(lumo_memory_budget_t budget, uint64_t most_bytes) {
    if (budget == nullptr) return nullptr;
    // Unlike the budget's limit, a most_bytes of 0 has no default: such a share refuses every take
    // above 0 bytes.
    return std::make_unique<lumo_memory_share>(budget->state, most_bytes).release();
}

bool lumo_memory_share_take(lumo_memory_share_t share, uint64_t bytes) {
    return share != nullptr && share->state.take(bytes);
}

void lumo_memory_share_give_back(lumo_memory_share_t share, uint64_t bytes) {
    // The share clamps the amount: giving back 15 while holding 10 returns 10.
    if (share != nullptr) share->state.give_back(bytes);
}

uint64_t lumo_memory_share_get_held(lumo_memory_share_t share) { return share != nullptr ? share->state.held() : 0; }

// Deleting the share returns whatever it still holds to the budget.
void lumo_memory_share_destroy(lumo_memory_share_t share) { std::unique_ptr<lumo_memory_share> owned(share); }
