// The dirty worker and the debounced sync it starts per fired mark: a container mark re-syncs the
// whole container through the sync cycle's targeted sync; a folder mark lists that one folder,
// stores and sweeps it and hands the operations on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mutations/pending_set.hpp"
#include "quilta/storage/operations.hpp"
#include "runtime/runtime.hpp"
#include "state/dirty_marks.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

using state::DirtyJob;
using state::DirtyJobOutcome;
using state::DirtyMarks;
using state::DirtyTarget;
using state::LongPollTarget;

inline constexpr std::string_view kTargetedFolderFault = "targeted sync did not complete cleanly";
inline constexpr std::string_view kDebouncedTaskFault = "debounced sync task did not complete";

storage::ContainerRef container_ref(const LongPollTarget& key);
state::ContainerKey container_state_key(const LongPollTarget& key);

// What a single-folder sync hands to the targeted folder sync.
struct FolderOutcome {
    std::optional<state::BillingError> billing_error;
    bool listed = false;  // the listing arrived and both batches were stored
    Ops ops;
    std::optional<mutations::PendingSet> pending;  // none when the load failed
};

// Lists one folder ("root": the container's top) and stores the listed children.
rt::Task<FolderOutcome> sync_workspace_folder(SyncApp app, db::DbConnection& conn, std::string workspace_id, std::string folder_id);
rt::Task<FolderOutcome> sync_share_folder(SyncApp app, db::DbConnection& conn, std::string share_id, std::string folder_id);

// The folder path: gates, listing, billing record, scoped sweep, confirmation, "sync-complete",
// the change notice.
rt::Task<void> run_targeted_folder_sync(SyncApp app, LongPollTarget container, std::string folder_id);

// One fired mark; never fails.
rt::Task<DirtyJobOutcome> run_debounced_container_sync(SyncApp app, DirtyJob job);

using DebouncedTask = std::function<rt::Task<DirtyJobOutcome>(SyncApp, DirtyJob)>;

// Runs until `cancel` is cancelled; tasks still running then are aborted, untaken marks stay.
rt::Task<void> run_dirty_worker(SyncApp app, std::shared_ptr<DirtyMarks> marks, rt::CancellationToken cancel,
                                DebouncedTask task = run_debounced_container_sync);

}  // namespace quilta::sync
