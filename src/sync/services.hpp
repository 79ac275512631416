// What the cycle and the targeted sync reach their neighbours through: one record of functions
// that each owner fills (the tree syncs, the organisation sync, remote change detection, the
// placeholder side). An empty function means that area is not in this build: its step is skipped
// (a listing counts as not listed). Tests fill the record with recording doubles.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_filter/placeholder_ops.hpp"
#include "db/connection.hpp"
#include "mutations/pending_set.hpp"
#include "quilta/storage/folder_list.hpp"
#include "quilta/storage/operations.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "state/app_state.hpp"
#include "sync/diff_emit/changes.hpp"
#include "sync/fast_path.hpp"

namespace quilta::sync {

using cloud_filter::PlaceholderOp;
using mutations::NodeIdSet;

// One container's node sync as the cycle and the targeted sync read it.
struct NodeSyncOutcome {
    std::string container_id;
    mutations::PendingSet pending_set;  // the container's unsettled jobs, loaded before listing
    std::optional<state::BillingError> billing_error;
    NodeIdSet listed_parents;  // folders whose listing completed and was stored
    bool complete = false;     // the listing ran to its end
    bool auth_expired = false;
    std::vector<PlaceholderOp> placeholder_ops;
    bool all_listed = false;  // every folder was listed, though some listing may not have been stored

    // The sweep only looks under `listed_parents`: a folder whose rows could not be stored is
    // left out of it, and keeps no other folder of the container from being swept.
    bool sweepable() const { return complete || all_listed; }
};

using Ops = std::vector<PlaceholderOp>;
using Ids = std::vector<std::string>;

struct SyncApp;

// One listed batch stored under `parent` with the refresh stamp, in its own transaction.
using PersistListedFiles = std::function<Result<PersistedFiles>(db::DbConnection&, const std::string& container_id,
                                                                const std::string& parent, const std::string& stamp,
                                                                const std::vector<storage::ListedFile>&, mutations::PendingSet&)>;
using PersistListedFolders = std::function<Result<PersistedFolders>(
    db::DbConnection&, const std::string& container_id, const std::string& parent, const std::string& stamp,
    const std::vector<storage::ListedFolder>&, mutations::PendingSet&)>;
// Removes what one folder's listing no longer holds directly under it and the service confirms
// gone; appends the deletes.
using SweepFolderScoped =
    std::function<rt::Task<void>(state::AppState&, db::DbConnection&, const std::string& container_id,
                                 const std::string& folder_id, const std::string& walk_started, mutations::PendingSet&, Ops&)>;

struct SyncServices {
    // Workspace tree sync.
    std::function<rt::Task<bool>(state::AppState&, db::DbConnection&)> sync_all_workspaces;
    std::function<Result<Ids>(db::DbConnection&, const std::string& stamp)> load_stale_workspace_ids;
    std::function<rt::Task<NodeSyncOutcome>(state::AppState&, db::DbConnection&, std::string id)> sync_workspace_nodes;
    std::function<rt::Task<void>(state::AppState&, db::DbConnection&, std::string id, std::string stamp,
                                 mutations::PendingSet&, const NodeIdSet& listed_parents, Ops& ops)>
        sweep_stale_workspace_nodes;
    std::function<VoidResult(db::DbConnection&, const std::string& id, const std::string& stamp)> update_workspace_sync_activity;
    std::function<Result<Ids>(db::DbConnection&)> load_workspaces_with_pending_strikes;
    PersistListedFiles persist_workspace_files;
    PersistListedFolders persist_workspace_folders;
    SweepFolderScoped sweep_workspace_folder_scoped;

    // Share tree sync.
    std::function<rt::Task<bool>(state::AppState&, db::DbConnection&)> sync_user_shares;
    std::function<rt::Task<bool>(state::AppState&, db::DbConnection&)> sync_workspace_shares;
    std::function<Result<Ids>(db::DbConnection&, const std::string& stamp, bool hold)> load_stale_share_ids;
    std::function<rt::Task<NodeSyncOutcome>(state::AppState&, db::DbConnection&, std::string id)> sync_share_nodes;
    std::function<rt::Task<void>(state::AppState&, db::DbConnection&, std::string id, std::string stamp,
                                 mutations::PendingSet&, const NodeIdSet& listed_parents, Ops& ops)>
        sweep_stale_share_nodes;
    std::function<VoidResult(db::DbConnection&, const std::string& id, const std::string& stamp)> update_share_sync_activity;
    std::function<Result<Ids>(db::DbConnection&)> load_shares_with_pending_strikes;
    PersistListedFiles persist_share_files;
    PersistListedFolders persist_share_folders;
    SweepFolderScoped sweep_share_folder_scoped;

    // The sync cycle's re-sync of one whole container.
    std::function<rt::Task<void>(SyncApp, storage::ContainerRef)> run_targeted_sync;

    // Organisations.
    std::function<rt::Task<bool>(state::AppState&, db::DbConnection&)> sync_orgs;
    std::function<void(db::DbConnection&, const std::string& stamp)> sweep_stale_orgs;
    std::function<void(state::AppState&, db::DbConnection&)> reconcile_org_visibility;

    // Remote change detection.
    std::function<void(db::DbConnection&, const Ids&, Ops&)> sweep_stale_workspaces_with_cascade;
    std::function<void(db::DbConnection&, const Ids&, Ops&)> sweep_stale_shares_with_cascade;
    std::function<void(const state::ContainerKey&)> mark_container_dirty;
    // Removes the marks of these containers recorded no later than `started`.
    std::function<void(const std::set<std::string>& containers, rt::Clock::Mono started)> clear_marks_covered_by_walk;
    std::function<Result<std::set<state::LongPollTarget>>(db::DbConnection&)> load_long_poll_targets;
    std::function<void(state::AppState&, std::shared_ptr<state::ActivityMap>, rt::CancellationToken)> start_long_poll_cohort;
    std::function<rt::Task<void>(state::AppState&, rt::CancellationToken)> run_events_poll;
    std::function<rt::Task<void>(state::AppState&, rt::CancellationToken)> run_dirty_worker;

    // The local side: placeholder reconciliation (told orgs, workspaces, shares listed), the
    // re-dispatch sweep, the in-sync retry, the folder icons and the change notice.
    std::function<void(state::AppState&, db::DbConnection&, bool orgs, bool workspaces, bool shares, Ops&)>
        reconcile_placeholders;
    // The reconciliation's first commit alone (organisation, workspace and share folders), applied.
    std::function<void(state::AppState&, db::DbConnection&, bool orgs, bool shares)> place_top_level_placeholders;
    std::function<rt::Task<void>(state::AppState&)> local_redispatch;
    std::function<void(state::AppState&)> retry_in_sync;
    std::function<void(const state::AppState&)> apply_folder_icons;  // runs on a thread of its own
    // Completes once the batch is applied (see notify.hpp).
    std::function<rt::Task<void>(state::AppState&, Ops)> notify_filesystem_changed;

    // UI events ("sync-status-changed", "sync-complete"), no payload.
    std::function<void(std::string_view event)> emit;
};

// The application handle of the sync: the shared state, the neighbours and where tasks run.
struct SyncApp {
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<const SyncServices> services = std::make_shared<SyncServices>();
    rt::Executor executor;
    std::shared_ptr<const FastPathConfig> fast_path = std::make_shared<FastPathConfig>();
    std::shared_ptr<UniformSource> uniform = std::make_shared<UniformSource>();
};

}  // namespace quilta::sync
