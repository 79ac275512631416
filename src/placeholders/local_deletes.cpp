// A delete a program made through the mount: the rows go, the uploads and folder creations of
// items the service does not know yet stop, and the service's items get a delete job and a
// history row, in one transaction.
#include <set>

#include <fmt/format.h>

#include "cloud_filter/connection.hpp"
#include "cloud_filter/delete_in_flight.hpp"
#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/provider_state.hpp"
#include "db/helpers/transfer_history.hpp"
#include "db/sql.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/local_change_steps.hpp"
#include "placeholders/local_changes.hpp"
#include "state/app_state.hpp"
#include "stored/local_path.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::placeholders {

namespace cfo = cloud_filter;
using namespace local_change;
namespace {
constexpr const log::Logger& logger = local_change_logger;
}

using Kind = cfo::PlaceholderIdentity::Kind;

namespace {

// Overloads on the row type, so that delete_folder can call one name for either stored tree.
VoidResult subtree_delete(const db::WorkspaceFolder& f, db::DbConnection& c) { return delete_workspace_folder_subtree(f, c); }
VoidResult subtree_delete(const db::ShareFolder& f, db::DbConnection& c) { return delete_share_folder_subtree(f, c); }

// Whether an upload or mkdir of the deleted items would still run: the calls that stop them
// pass over their own failures, and the handling must not commit half of it.
Result<bool> work_left(db::DbConnection& c, const std::vector<std::string>& files, const std::vector<std::string>& folders) {
    // Any job the loader returns for a file counts as work left, whatever its status.
    for (const auto& id : files) {
        auto jobs = upload::load_upload_jobs_for_temp_file(c, id);
        if (!jobs) return tl::unexpected(jobs.error());
        if (!jobs->empty()) return true;
    }
    // A folder is held back by two things: a mkdir job stored under its id, in whatever status,
    // and uploads that refer to it.
    for (const auto& id : folders) {
        auto mkdirs = db::lookup_rows(c, "SELECT id FROM mutation_jobs WHERE mutation_type = 'mkdir' AND node_id = ?", {id},
                                      [](SQLite::Statement& s) { return db::RowReader(s).i64(); });
        if (!mkdirs) return tl::unexpected(mkdirs.error());
        if (!mkdirs->empty()) return true;
        auto uploads = mutations::load_upload_jobs_referencing(c, id);
        if (!uploads) return tl::unexpected(uploads.error());
        // Only these three statuses count here; a job in another one that still names the folder
        // does not block the delete.
        for (const auto& job : *uploads)
            if (job.status_category == "active" || job.status_category == "retrying" || job.status_category == "paused")
                return true;
    }
    return false;
}

// Turns leftover work into an error, which makes in_transaction roll back the whole handling, the
// cancellations already made included. The transaction is checked first, since after a rollback by
// the engine the queries would no longer describe what this handling wrote.
ProviderResult<void> nothing_left(db::DbConnection& c, const std::vector<std::string>& files,
                                  const std::vector<std::string>& folders) {
    if (auto live = still_in_transaction(c); !live) return live;
    auto left = work_left(c, files, folders);
    if (!left) return tl::unexpected(failed(left.error()));
    if (*left) return tl::unexpected(ProviderError::mutation_failed("uploads or folder creations of the deleted items could not be stopped"));
    return {};
}

void append(std::vector<fs::path>& to, std::vector<fs::path> more) { to.insert(to.end(), more.begin(), more.end()); }

// The row's id, which the delete job settles when the service refuses the delete.
template <class T>
Result<std::int32_t> insert_delete_history(db::DbConnection& conn, const std::string& container, const std::string& name,
                                           const std::string& local_id, const char* node_kind) {
    // The container id fills just one of the two container arguments, the workspace one or the
    // share one; the other stays empty.
    const bool ws = std::string_view(T::type) == "workspace";
    auto row = db::new_transfer_history_row("upload", "completed", name, 0, ws ? std::optional(container) : std::nullopt,
                                            ws ? std::nullopt : std::optional(container), std::nullopt, "delete",
                                            std::nullopt);
    return db::insert_transfer_history(db::with_transfer_history_node(std::move(row), local_id, node_kind), conn);
}

template <class T>
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> load_file_siblings(
    db::DbConnection& conn, std::string_view container, std::string_view parent, std::string_view name,
    std::string_view file_id) {
    // Table and key column come from T and go into the SQL text, because identifiers cannot be
    // bound; the values are bound. The last condition keeps the deleted file itself out of its
    // siblings.
    return db::lookup_rows(conn,
                           fmt::format("SELECT file_id, server_file_id FROM {} WHERE {} = ? AND parent = ? AND name = ? "
                                       "AND file_id != ?",
                                       T::files, T::key),
                           {container, parent, name, file_id}, [](SQLite::Statement& s) {
                               // The reads follow the column order of the SELECT; separate
                               // statements keep that order fixed.
                               db::RowReader r(s);
                               std::pair<std::string, std::optional<std::string>> out;
                               out.first = r.text();
                               out.second = r.opt_text();
                               return out;
                           });
}

// The items below a folder that the service does not know yet, whose work must stop with it.
struct Waiting {
    std::vector<std::string> files, folders;
};
// Walks the tree depth first and adds to `out`, an outer folder before the ones inside it. The
// starting folder itself is not added; delete_folder decides on that one.
template <class T>
VoidResult collect_waiting(db::DbConnection& conn, const std::string& folder_id, Waiting& out, std::set<std::string>& seen) {
    // A folder reached a second time ends the walk there, so rows whose parents form a loop (A in
    // B, B in A) cannot recurse forever.
    if (!seen.insert(folder_id).second) return {};
    auto files = T::files_below(conn, folder_id);
    if (!files) return tl::unexpected(files.error());
    // Both conditions must hold: an item with a temporary id that already has a server id is not
    // waiting, and is left out.
    for (const auto& f : *files)
        if (!has(f.server_file_id) && db::is_temp_id(f.file_id)) out.files.push_back(f.file_id);
    auto folders = T::folders_below(conn, folder_id);
    if (!folders) return tl::unexpected(folders.error());
    // The walk goes down into folders the service knows as well, since a new file may wait below
    // an old folder. With known folder A holding new folder B holding new file f, B goes to
    // `folders` and f to `files`.
    for (const auto& sub : *folders) {
        if (!has(sub.server_folder_id) && db::is_temp_id(sub.folder_id)) out.folders.push_back(sub.folder_id);
        if (auto below = collect_waiting<T>(conn, sub.folder_id, out, seen); !below) return below;
    }
    return {};
}

// Inside one transaction: collect the waiting items, cancel their uploads and then their mkdirs,
// prove that nothing is left, remove the rows, then write the history and the delete job. What
// cannot be rolled back, the staged copies and the upload marks, waits until the commit succeeded.
template <class T>
ProviderResult<void> delete_folder(db::DbConnection& conn, const std::string& folder_id) {
    auto row = T::load_folder(conn, folder_id);
    if (!row) return tl::unexpected(ProviderError::not_found(T::folder_prefix + folder_id));
    std::vector<fs::path> staged;
    Waiting waiting;
    auto done = in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
        staged.clear();
        waiting = {};
        // A child's own notification may come after this one and find no row: its uploads and
        // mkdirs stop here, with the folder.
        std::set<std::string> seen;
        QUILTA_TRY_DB(collect_waiting<T>(c, row->folder_id, waiting, seen));
        for (const auto& id : waiting.files) {
            append(staged, upload::cancel_temp_file_upload(c, id));
            if (auto live = still_in_transaction(c); !live) return live;
        }
        // The deleted folder joins the list last, after the folders below it were collected, and
        // only when the service does not know it.
        if (!has(row->server_folder_id)) waiting.folders.push_back(row->folder_id);
        for (const auto& id : waiting.folders) {
            append(staged, mutations::cancel_pending_mkdir_for_deleted_folder(c, id));
            if (auto live = still_in_transaction(c); !live) return live;
        }
        // Checked while the rows still exist: the cancel calls return only paths, so this is where
        // a failed cancellation comes to light.
        if (auto left = nothing_left(c, waiting.files, waiting.folders); !left) return left;
        QUILTA_TRY_DB(subtree_delete(*row, c));
        // The history row comes before the job because the job carries its id. History names the
        // folder by its local id, the job by its server id.
        const auto history = insert_delete_history<T>(c, T::container(*row), row->name, row->folder_id, "folder");
        QUILTA_TRY_DB(history);
        // A folder without a server id gets the history row alone; there is nothing for the
        // service to delete.
        if (has(row->server_folder_id))
            QUILTA_TRY_DB(mutations::enqueue_delete_mutation(c, T::type, T::container(*row), "folder", *row->server_folder_id,
                                                             db::wall_now(), *history));
        return still_in_transaction(c);
    });
    // On failure the rows and jobs are back as they were and may still need the staged copies, so
    // these must not be removed.
    if (!done) return done;
    mutations::remove_staged_copies(staged);
    for (const auto& id : waiting.files) upload::mark_pending_upload_delete(id);
    return {};
}

// What stands at the deleted file's path now, read before the delete's transaction: a file made
// there again after this one went (`git checkout` writes a file anew) may have been taken in
// before this delete is handled.
template <class T>
std::optional<std::string> identity_now_at(db::DbConnection& conn, const std::string& file_id) {
    constexpr bool ws = std::is_same_v<T, WorkspaceTables>;
    const auto identity = ws ? cfo::PlaceholderIdentity::workspace_file(file_id) : cfo::PlaceholderIdentity::share_file(file_id);
    // The path is worked out from the stored rows, so this has to run before the file's row is
    // deleted.
    auto path = stored::resolve_node_local_path(conn, identity);
    if (!path) return std::nullopt;
    auto probed = cfo::probe_placeholder_identity(*path);
    // A failed probe and an item without an identity both give none; is_orphan_sibling then judges
    // by ids and jobs alone.
    if (!probed || !*probed) return std::nullopt;
    return cfo::fmt_placeholder_identity(**probed);
}

// A row of the same name is a stale copy of the deleted file only when it is not another item of
// that name: neither the one standing at the path now nor a new file whose upload is under way
// (each goes with its own delete).
template <class T>
Result<bool> is_orphan_sibling(db::DbConnection& c, const std::string& id, const std::optional<std::string>& server,
                               const std::optional<std::string>& standing) {
    // Compares in the identity's text form: with "wsfile:42" standing at the path, the workspace
    // row with id 42 is kept.
    if (standing && *standing == T::file_prefix + id) return false;
    // A row with a server id or a permanent id cannot be a new file waiting for upload, so it
    // counts as stale.
    if (has(server) || !db::is_temp_id(id)) return true;
    auto jobs = upload::load_upload_jobs_for_temp_file(c, id);
    if (!jobs) return tl::unexpected(jobs.error());
    // A temporary row with a job left is a new file on its way and stays; without one nothing
    // would ever upload it, so it is stale.
    return jobs->empty();
}

// Removes the file's row together with stale rows of the same name in the same parent. Files the
// service knows get a delete job, the others have their uploads cancelled, all in one transaction.
// A failure at any sibling undoes the delete of the file too.
template <class T>
ProviderResult<void> delete_file(db::DbConnection& conn, const std::string& file_id) {
    auto row = T::load_file(conn, file_id);
    if (!row) return tl::unexpected(ProviderError::not_found(T::file_prefix + file_id));
    const std::string& container = T::container(*row);
    const auto standing = identity_now_at<T>(conn, file_id);
    std::vector<fs::path> staged;
    auto done = in_transaction(conn, [&](db::DbConnection& c) -> ProviderResult<void> {
        staged.clear();
        std::vector<std::string> temp_files;
        auto loaded = load_file_siblings<T>(c, container, row->parent, row->name, row->file_id);
        // A failed sibling lookup alone does not stop the delete: the list stays empty and only
        // the cleanup is skipped. A dropped transaction does stop it, since the writes below would
        // commit one by one.
        if (auto live = still_in_transaction(c); !live) return live;
        std::vector<std::pair<std::string, std::optional<std::string>>> siblings;
        if (loaded) siblings = std::move(*loaded);
        for (const auto& [sibling, server] : siblings) {
            auto orphan = is_orphan_sibling<T>(c, sibling, server, standing);
            QUILTA_TRY_DB(orphan);
            if (!*orphan) continue;
            logger.warn(fmt::format("Dropping orphan {} sibling during delete", T::files),
                        {{T::key, container}, {"parent", row->parent}, {"name", row->name}, {"sibling_id", sibling},
                         {"has_server_id", has(server)}});
            // The job for a stale sibling carries no history id; only the file the user deleted
            // gets a history row.
            if (has(server)) {
                QUILTA_TRY_DB(mutations::enqueue_delete_mutation(c, T::type, container, "file", *server));
            } else {
                append(staged, upload::cancel_temp_file_upload(c, sibling));
                if (db::is_temp_id(sibling)) temp_files.push_back(sibling);
                // temp_files grows through the loop, so each check covers the siblings cancelled
                // before as well as this one.
                if (auto left = nothing_left(c, temp_files, {}); !left) return left;
            }
            QUILTA_TRY_DB(file_row_delete<T>(c, container, sibling));
        }
        QUILTA_TRY_DB(file_row_delete<T>(c, container, row->file_id));
        if (!has(row->server_file_id)) {
            append(staged, upload::cancel_temp_file_upload(c, row->file_id));
            if (db::is_temp_id(row->file_id)) temp_files.push_back(row->file_id);
            if (auto left = nothing_left(c, temp_files, {}); !left) return left;
            if (db::is_temp_id(row->file_id)) upload::mark_pending_upload_delete(row->file_id);
        }
        const auto history = insert_delete_history<T>(c, container, row->name, row->file_id, "file");
        QUILTA_TRY_DB(history);
        // The job keeps a note apart from other files: node type "note" stays "note", and any
        // other value is sent as "file".
        if (has(row->server_file_id))
            QUILTA_TRY_DB(mutations::enqueue_delete_mutation(c, T::type, container, file_node_type(row->node_type),
                                                             *row->server_file_id, db::wall_now(), *history));
        // Last check before COMMIT, in case one of the writes above cost the transaction.
        return still_in_transaction(c);
    });
    if (!done) return done;
    mutations::remove_staged_copies(staged);
    return {};
}

}  // namespace

void on_deleted(cfo::ProviderState& state, std::span<const std::uint8_t> blob) {
    const auto identity = cfo::parse_placeholder_identity_blob(blob);
    const auto kind = cfo::log_placeholder_identity(identity);
    logger.info("deleted", {{"kind", kind}});
    const auto text = cfo::fmt_placeholder_identity(identity);
    auto& app = *state.app().state;
    // The app removed this placeholder itself to refresh it, so rows and service stay untouched.
    // The in-flight entry still has to go, as on the normal path.
    if (take_self_refresh(text, app.clock().now())) {
        logger.debug("on_deleted: in-app placeholder refresh — suppressing server delete", {{"kind", kind}});
        cfo::remove_delete_in_flight(state, text);
        return;
    }
    // Wrapped in a lambda so that each return, early errors included, leads to the one
    // remove_delete_in_flight below.
    auto handled = [&]() -> ProviderResult<void> {
        auto conn = provider_db_connection(app);
        if (!conn) return tl::unexpected(conn.error());
        // Held until the lambda returns, so it covers the whole transaction and the removal of
        // staged copies after it, but not the in-flight removal.
        auto lock = cfo::lock_upload_delete_mutex();
        switch (identity.kind) {
            case Kind::WorkspaceFolder: return delete_folder<WorkspaceTables>(*conn, identity.id);
            case Kind::ShareFolder: return delete_folder<ShareTables>(*conn, identity.id);
            case Kind::WorkspaceFile: return delete_file<WorkspaceTables>(*conn, identity.id);
            case Kind::ShareFile: return delete_file<ShareTables>(*conn, identity.id);
            default:
                logger.debug("on_deleted: nothing to do for this identifier kind", {{"kind", kind}});
                return {};
        }
    }();
    // Runs after success and failure alike; otherwise a failed delete would leave its entry
    // behind.
    cfo::remove_delete_in_flight(state, text);
    if (!handled) logger.error("deleted (post-completion) failed", {{"error", handled.error().message()}, {"kind", kind}});
}

}  // namespace quilta::placeholders
