// The sync task and the full sync cycle: the cadence gate that defers full walks while the
// incremental path reports no fault, the cycle that lists organisations, workspaces and shares,
// walks its slice of the container rotation and settles it, and the restart of the long polls,
// events poll and dirty worker.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "state/sync_cadence.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

using state::Trigger;

inline constexpr std::uint64_t kBaseWalkIntervalSecs = 1800;
inline constexpr std::uint64_t kMaxWalkIntervalSecs = 14400;
inline constexpr std::uint64_t kGateSlackSecs = 60;
inline constexpr std::size_t kRotationSliceSize = 3;
inline constexpr std::size_t kNodeSyncConcurrency = 6;
inline constexpr std::int64_t kPreRefreshLifeSecs = 1200;
inline constexpr std::chrono::seconds kActivityStampLead{300};

inline constexpr std::string_view kSyncStatusChanged = "sync-status-changed";
inline constexpr std::string_view kSyncComplete = "sync-complete";
inline constexpr std::string_view kFirstSyncReason = "first sync of this account";

// min(1800 s × 2^streak, 14400 s), without overflow.
std::uint64_t full_walk_interval_secs(std::uint32_t clean_streak);
// 0 after a Trigger; one more (saturating) when the slice completed the round; else unchanged.
std::uint32_t next_clean_streak(std::uint32_t streak, bool had_trigger, bool completed_round);

// Requested, Degraded, then PendingStrikes (asked of the tree syncs on a pooled connection).
std::optional<Trigger> full_walk_reason(const SyncApp& app);

// Clears the running flag, empties the walk set and tells the front end, however the cycle ends.
class SyncRunningGuard {
public:
    explicit SyncRunningGuard(SyncApp app);
    ~SyncRunningGuard();
    SyncRunningGuard(const SyncRunningGuard&) = delete;
    SyncRunningGuard& operator=(const SyncRunningGuard&) = delete;

private:
    SyncApp app_;
};

// The services of the areas in this build: the change notice and the stale-container cascades;
// the others stay empty until their areas land.
std::shared_ptr<SyncServices> make_sync_services();

// The only way into the full cycle: skips while paused or logged out, defers by the cadence.
rt::Task<void> sync_task(SyncApp app);
rt::Task<void> run_sync_cycle(SyncApp app);

// This cycle's slice of the rotation, published as the walk set with the walked set updated.
struct RotationSlice {
    std::vector<std::string> workspaces;  // to walk, in the allowed list's order
    std::vector<std::string> shares;
    std::set<std::string> slice;
    std::size_t total = 0;  // the rotation's length
    bool completes_round = false;
    bool imports = false;  // a container of the slice has never completed a walk
};
RotationSlice choose_rotation_slice(state::AppState& state, db::DbConnection& conn, std::optional<Trigger> trigger);

}  // namespace quilta::sync
