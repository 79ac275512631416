#include "sync/tree_services.hpp"

#include "sync/node_sync/sweep.hpp"
#include "sync/share/list.hpp"
#include "sync/share/mod.hpp"
#include "sync/workspace/mod.hpp"

namespace quilta::sync {

void install_tree_sync_services(SyncServices& s) {
    s.sync_all_workspaces = [](state::AppState& app, db::DbConnection& conn) { return sync_all_workspaces(app, conn); };
    s.load_stale_workspace_ids = [](db::DbConnection& conn, const std::string& stamp) -> Result<Ids> {
        return load_stale_workspace_ids(conn, stamp);
    };
    s.sync_workspace_nodes = [](state::AppState& app, db::DbConnection& conn, std::string id) {
        return sync_workspace_nodes(app, conn, std::move(id));
    };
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
    s.load_stale_share_ids = [](db::DbConnection& conn, const std::string& stamp, bool hold) -> Result<Ids> {
        return load_stale_share_ids(conn, stamp, hold);
    };
    s.sync_share_nodes = [](state::AppState& app, db::DbConnection& conn, std::string id) {
        return sync_share_nodes(app, conn, std::move(id));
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
}

}  // namespace quilta::sync
