// Creation of the placeholders a commit adds: one create call per parent folder and pass, plain
// ancestor folders of stored containers converted first, plain local items at the name adopted
// when they are the same thing or moved aside when they differ.
#pragma once

#include <cstdint>
#include <vector>

#include "cloud_filter/placeholder_ops.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::placeholders {

struct AddSummary {
    std::uint64_t created = 0;
    std::uint64_t already_present = 0;
    std::uint64_t adopted = 0;
    std::uint64_t moved_aside = 0;
    std::uint64_t deferred = 0;
    std::uint64_t blocked = 0;
    std::uint64_t unrepresentable = 0;
    bool operator==(const AddSummary&) const = default;
};

// Ops other than Add are dropped. Blocking; runs inside a commit.
AddSummary apply_adds(state::AppState& app, std::vector<cloud_filter::PlaceholderOp> ops);

}  // namespace quilta::placeholders
