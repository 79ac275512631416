// Minimising a failing history: steps first (in halves, then quarters, ... then one by one), then
// the starting items, the second workspace, and the sizes, each kept out only while the history
// still fails the same way. `fails` plays a candidate; `budget` caps how many are played.
#pragma once

#include <cstddef>
#include <functional>

#include "tests/random_histories/history.hpp"

namespace quilta::histories {

struct ShrinkResult {
    History history;
    std::size_t played = 0;  // candidates played
};

ShrinkResult shrink(History failing, const std::function<bool(const History&)>& fails, std::size_t budget = 400);

}  // namespace quilta::histories
