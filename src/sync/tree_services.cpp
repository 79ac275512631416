/*
 * Fills the service record with the tree syncs' functions, so that callers reach them through its
 * entries instead of by name. Most entries are plain forwarding lambdas; the two node walks also
 * get a hand-off that sends their batches to the change notice. The persist and single-folder
 * sweep entries are made by two small templates, which give the workspace and share functions a
 * common call shape.
 */
#include "sync/tree_services.hpp"

#include "sync/node_sync/persist.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/share/list.hpp"
#include "sync/share/mod.hpp"
#include "sync/targeted.hpp"
#include "stored/notify.hpp"
#include "sync/workspace/mod.hpp"

namespace quilta::sync {
namespace {

// One folder's listing as the persist steps take it; the single-folder sync keeps no walk stats.
template <class Rows, class Step>
auto persist_one_listing(Step step) {
    // The step is captured by value, so the closure stays usable after persist_one_listing has
    // returned.
    return [step](db::DbConnection& conn, const std::string& container_id, const std::string& parent, const std::string& stamp,
                  const Rows& rows, mutations::PendingSet& pending) {
        // The batch needs somewhere to count, so each call gets fresh stats, which are dropped
        // when it returns.
        NodeSyncStats stats;
        const ListedBatch batch{container_id, parent, stamp, pending, stats, db::wall_now()};
        return step(conn, batch, rows);
    };
}

template <class Sweep>
SweepFolderScoped sweep_one_folder(Sweep sweep) {
    // Pending set and operations go through by reference: the sweep changes the caller's own
    // objects.
    return [sweep](state::AppState& app, db::DbConnection& conn, const std::string& container_id,
                   const std::string& folder_id, const std::string& walk_started, mutations::PendingSet& pending, Ops& ops) {
        return sweep(app, conn, container_id, folder_id, walk_started, pending, ops);
    };
}

// A walk's batches go to the change notice of the application they were listed for.
HandOff change_notice_of(state::AppState& app) {
    // The application is held by reference, so a hand-off must not be called after it is gone.
    return [&app](Ops ops) {
        return stored::notify_filesystem_changed_later(app, stored::FilesystemChange{stored::FilesystemChange::Diff{std::move(ops)}});
    };
}

}  // namespace

// Assigns only the tree syncs' entries and leaves the rest of the record as it was; an entry
// already set here is replaced.
void install_tree_sync_services(SyncServices& s) {
    s.sync_all_workspaces = [](state::AppState& app, db::DbConnection& conn) { return sync_all_workspaces(app, conn); };
    s.load_stale_workspace_ids = [](db::DbConnection& conn, const std::string& stamp) -> Result<Ids> {
        return load_stale_workspace_ids(conn, stamp);
    };
    // The entry takes no hand-off from its caller, so each walk started through the record hands
    // its batches to the change notice of the application it was called with.
    s.sync_workspace_nodes = [](state::AppState& app, db::DbConnection& conn, std::string id) {
        return sync_workspace_nodes(app, conn, std::move(id), change_notice_of(app));
    };
    // Only the id and stamp are passed by value; the pending set, the listed parents and the
    // operations must outlive the sweep the caller awaits.
    s.sweep_stale_workspace_nodes = [](state::AppState& app, db::DbConnection& conn, std::string id, std::string stamp,
                                       mutations::PendingSet& pending, const NodeIdSet& listed, Ops& ops) {
        return sweep_stale_workspace_nodes(app, conn, std::move(id), std::move(stamp), pending, listed, ops);
    };
    s.update_workspace_sync_activity = [](db::DbConnection& conn, const std::string& id, const std::string& stamp) {
        return update_workspace_sync_activity(conn, id, stamp);
    };
    s.load_workspaces_with_pending_strikes = [](db::DbConnection& conn) -> Result<Ids> {
        return load_workspaces_with_pending_strikes(conn);
    };
    s.sync_user_shares = [](state::AppState& app, db::DbConnection& conn) { return sync_user_shares(app, conn); };
    s.sync_workspace_shares = [](state::AppState& app, db::DbConnection& conn) {
        return sync_workspace_shares(app, conn);
    };
    // load_stale_share_ids returns plain ids, so a failed query arrives here as a successful empty
    // list: the caller sees nothing stale, not an error.
    s.load_stale_share_ids = [](db::DbConnection& conn, const std::string& stamp, bool hold) -> Result<Ids> {
        return load_stale_share_ids(conn, stamp, hold);
    };
    s.sync_share_nodes = [](state::AppState& app, db::DbConnection& conn, std::string id) {
        return sync_share_nodes(app, conn, std::move(id), change_notice_of(app));
    };
    s.sweep_stale_share_nodes = [](state::AppState& app, db::DbConnection& conn, std::string id, std::string stamp,
                                   mutations::PendingSet& pending, const NodeIdSet& listed, Ops& ops) {
        return sweep_stale_share_nodes(app, conn, std::move(id), std::move(stamp), pending, listed, ops);
    };
    s.update_share_sync_activity = [](db::DbConnection& conn, const std::string& id, const std::string& stamp) {
        return update_share_sync_activity(conn, id, stamp);
    };
    s.load_shares_with_pending_strikes = [](db::DbConnection& conn) -> Result<Ids> {
        return load_shares_with_pending_strikes(conn);
    };
    using Files = std::vector<storage::ListedFile>;
    using Folders = std::vector<storage::ListedFolder>;
    // The row type has to be spelled out because it cannot be deduced from the step. Files and
    // Folders must match what the step stores, as the rows are handed to it directly.
    s.persist_workspace_files = persist_one_listing<Files>(persist_workspace_files);
    s.persist_workspace_folders = persist_one_listing<Folders>(persist_workspace_folders);
    s.persist_share_files = persist_one_listing<Files>(persist_share_files);
    s.persist_share_folders = persist_one_listing<Folders>(persist_share_folders);
    s.sweep_workspace_folder_scoped = sweep_one_folder(sweep_workspace_folder_scoped);
    s.sweep_share_folder_scoped = sweep_one_folder(sweep_share_folder_scoped);
    // The targeted sync gets the whole SyncApp and reaches the walk, sweep and stamp through its
    // service record, not by direct calls.
    s.run_targeted_sync = [](SyncApp app, storage::ContainerRef target) { return run_targeted_sync(std::move(app), std::move(target)); };
}

}  // namespace quilta::sync
