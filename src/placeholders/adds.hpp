// Creation of the placeholders a commit adds: one create call per parent folder and pass, plain
// ancestor folders of stored containers converted first, plain local items at the name adopted
// when they are the same thing or moved aside when they differ.
#pragma once

#include <cstddef>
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

// The Adds are taken from the list in slices of this many, each let go as the pass takes it: a
// slice is above the largest block the allocator keeps in its heap, so it goes back to the system
// at once.
inline constexpr std::size_t kAddSlice = (std::size_t{32} << 20) / sizeof(cloud_filter::AddOp) + 1;

// Ops other than Add are dropped. Blocking; runs inside a commit.
AddSummary apply_adds(state::AppState& app, std::vector<cloud_filter::PlaceholderOp> ops, std::size_t slice = kAddSlice);

}  // namespace quilta::placeholders
