// One container brought up to date outside the full cycle (after a transfer, or for a dirty mark
// on a whole container): listed, persisted, swept, its jobs settled and its operations applied.
#pragma once

#include "quilta/storage/operations.hpp"
#include "runtime/runtime.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

// What one container's node sync came to.
struct ContainerNodesSynced {
    bool walked = false;    // this build has a walk for the container
    bool complete = false;  // the walk listed the whole tree
    Ops ops;                // the placeholder operations it found, not applied yet
    VoidResult stamped;     // the sync-activity stamp of a complete walk
};

// One container's nodes synced as the cycle does it: walked, its billing state settled, its
// stale rows swept when the walk allows, its sync activity stamped `activity_time` when the walk
// is complete, and its pushed jobs confirmed against `listing_start`.
rt::Task<ContainerNodesSynced> sync_container_nodes(SyncApp app, db::DbConnection& conn, storage::ContainerRef container,
                                                   std::string listing_start, std::string activity_time);

// Never reports an error: every outcome is told through the log, the container state, the
// fast-path fault, "sync-complete" and the change notice.
rt::Task<void> run_targeted_sync(SyncApp app, storage::ContainerRef target);

}  // namespace quilta::sync
