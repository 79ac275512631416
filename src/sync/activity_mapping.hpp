// Turns a long-poll answer's storage activity keys into folder marks and propagation probes, and
// counts what it could not place (the long poll parks a signal for that).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "state/dirty_marks.hpp"

namespace quilta::sync {

inline constexpr std::size_t kPlacementCap = 64;

struct StorageActivityKey {
    std::optional<std::string> node;
    std::optional<std::string> parent;
    std::string value;
};

struct ActivityPlacement {
    std::uint64_t keys = 0;
    std::uint32_t folder_marks = 0;
    std::uint32_t unplaceable = 0;
    std::uint32_t stale_aggregates = 0;
    std::uint32_t probes_armed = 0;
    bool operator==(const ActivityPlacement&) const = default;
};

// "storage" and "storage:a:b:c" are aggregates; "storage:N" and "storage:N:P" name a node.
std::optional<StorageActivityKey> parse_activity_key(std::string_view key, std::string_view value);
bool has_storage_key(const std::map<std::string, std::string>& activity);

ActivityPlacement place_storage_activity(state::AppState& app, const state::LongPollTarget& container,
                                         const std::map<std::string, std::string>& activity,
                                         const std::optional<std::string>& sent_lastactivity);

}  // namespace quilta::sync
