/*
 * Fetches the account's workspace list into the database and syncs the node tree of a single
 * workspace. The list path goes from fetch_all_workspaces through workspace_row to one upsert per
 * workspace, all under a common stamp. The tree path lends the common walk a folder lookup and
 * store_workspace_listing, which persists a listing in chunks and feeds the resulting placeholder
 * operations to a sink. The activity stamp is a separate step that the walk here does not take
 * itself.
 */
#include "sync/workspace/mod.hpp"

#include "base/log.hpp"
#include "sync/listing_fault.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/settings.hpp"
#include "json/time.hpp"
#include "quilta/api/endpoints/workspaces.hpp"
#include "sync/api.hpp"
#include "sync/node_sync/walk.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::workspace");

// Everything but `refreshed` is copied from the service's record; that one field takes the
// caller's stamp, which is what marks the row as seen in this listing.
db::DbWorkspace workspace_row(const records::WorkspaceDetails& w, const std::string& stamp) {
    db::DbWorkspace row;
    row.workspace_id = w.id;
    row.refreshed = stamp;
    row.accent_color = w.accent_color;
    row.closed = w.closed;
    row.archived = w.archived;
    row.description = w.description;
    row.folder_name = w.folder_name;
    row.locked = w.locked;
    row.logo = w.logo;
    row.name = w.name;
    row.perm_join = w.perm_join;
    row.perm_member_manage = w.perm_member_manage;
    row.platform = w.platform;
    row.storage = w.storage;
    row.intelligence = w.intelligence;
    row.suspended = w.suspended;
    row.user_status = w.user_status;
    row.owner_defined = w.owner_defined;
    row.created = w.created;
    row.updated = w.updated;
    row.org_domain = w.org_domain;
    return row;
}

}  // namespace

VoidResult store_workspace_listing(db::DbConnection& conn, const ListedBatch& batch, const storage::FolderListing& listing,
                                   stored::PlaceholderOpSink& sink) {
    // Persisting is passed in as a callable, so the diff step controls when the rows are written
    // and can compare them around the write.
    auto files_stored = store_in_chunks<storage::ListedFile>(listing.files, [&](std::span<const storage::ListedFile> chunk) {
        return emit_workspace_file_diffs(conn, batch.container_id, [&] { return persist_workspace_files(conn, batch, chunk); },
                                         sink);
    });
    // Runs even when storing the files failed, so one bad file chunk does not cost the folders
    // their update.
    auto folders_stored =
        store_in_chunks<storage::ListedFolder>(listing.folders, [&](std::span<const storage::ListedFolder> chunk) {
            return emit_workspace_folder_diffs(conn, batch.container_id,
                                               [&] { return persist_workspace_folders(conn, batch, chunk); }, sink);
        });
    // The files' error takes precedence; a folder error is returned only when the files went
    // through.
    return files_stored ? folders_stored : files_stored;
}

rt::Task<NodeSyncOutcome> sync_workspace_nodes(state::AppState& app, db::DbConnection& conn, std::string workspace_id,
                                               HandOff hand_off) {
    // The id is moved into the container reference, so the walk owns it and does not depend on the
    // caller's string.
    WalkBindings bindings{storage::ContainerRef::workspace(std::move(workspace_id)), "Workspace",
                          [](db::DbConnection& c, std::string_view id, std::string_view parent) {
                              return db::load_workspace_folder_id_by_server_id(c, id, parent);
                          },
                          store_workspace_listing, std::move(hand_off)};
    auto walk = run_node_sync_walk(app, conn, std::move(bindings));
    co_return co_await std::move(walk);
}

VoidResult update_workspace_sync_activity(db::DbConnection& conn, const std::string& workspace_id,
                                          const std::string& timestamp) {
    auto updated = db::set_workspace_last_sync_activity(conn, workspace_id, timestamp);
    if (updated) return {};
    logger.error("Failed to update workspace sync activity",
                 {{"workspace_id", workspace_id}, {"error", updated.error().message}});
    return tl::unexpected(updated.error());
}

rt::Task<Result<records::AllWorkspacesResponse>> fetch_all_workspaces(state::AppState& app) {
    auto token = require_sync_auth_token(app);
    // Without a token the function ends before any request is made.
    if (!token) co_return tl::unexpected(token.error());
    auto call = api::all_workspaces(std::move(*token));
    auto answer = co_await std::move(call);
    if (!answer) {
        // Only an error answered by the service gets the "API error: " prefix; other failures,
        // such as one without an API answer, keep their own text.
        if (const auto* e = answer.error().api()) co_return fail("API error: " + e->debug_text());
        co_return fail(answer.error().text());
    }
    co_return std::move(*answer);
}

rt::Task<bool> sync_all_workspaces(state::AppState& app, db::DbConnection& conn) {
    auto fetch = fetch_all_workspaces(app);
    auto fetched = co_await std::move(fetch);
    // A failed fetch leaves before any row is written, so the stored workspaces keep their stamps,
    // and false tells the caller not to read those as stale.
    if (!fetched) {
        logger.warn("Failed to fetch workspaces", {{"error", fetched.error().message}});
        co_return false;
    }
    const auto& list = fetched->workspaces;
    // Wholeness is judged apart from storing: a listing that was not whole still has its decoded
    // items stored below, but the answer will be false.
    const bool whole = record_listing_outcome(conn, list, "workspaces", app.clock().wall_now());
    // Taken once, before the loop, so the rows of one listing cannot differ in their stamp.
    const std::string stamp = format_rfc3339(app.clock().wall_now());
    bool all_stored = true;
    for (const auto& workspace : list.items) {
        // A failed row does not end the loop. With three workspaces and the second failing, the
        // first and third carry the new stamp and the answer is false.
        if (auto stored = db::upsert_workspace(conn, workspace_row(workspace, stamp)); !stored) {
            logger.error("Failed to insert/update workspace",
                         {{"workspace_id", workspace.id}, {"error", stored.error().message}});
            all_stored = false;
        }
    }
    // Runs when anything was listed, even if some rows failed; its own failure is ignored and does
    // not change the answer.
    if (!list.items.empty()) (void)db::update_setting_in_transaction(conn);
    // The count is of listed workspaces, including those whose row could not be stored.
    logger.debug("Synced workspaces", {{"count", list.items.size()}});
    co_return whole && all_stored;
}

}  // namespace quilta::sync
