/*
 * Applies local deletes, renames and moves to the stored tree, and swaps a whole folder subtree
 * for one queued transfer mutation. The templates in the unnamed namespace hold the logic once;
 * the exported functions pick WorkspaceTables or ShareTables and forward to them. Both tree walks
 * go from a folder's row to its files and then into its subfolders, carrying a set of the folder
 * ids on the current path, which has to start empty. The first error ends a walk and is passed up.
 * Only commit_transfer opens a transaction itself.
 */
#include "placeholders/rows.hpp"

#include <set>

#include <fmt/format.h>

#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "mutations/enqueue.hpp"
#include "placeholders/twins.hpp"

namespace quilta::placeholders {

namespace {

// Drops the number of changed rows and keeps the error. A count of zero is success too, so
// deleting or updating a row that is already gone does not fail.
VoidResult ignore_count(Result<std::int64_t> r) {
    if (!r) return tl::unexpected(r.error());
    return {};
}

// SQL cannot bind table or column names, so those are formatted in from T's constants, while both
// ids are bound as values. The row has to match on container and file id together.
template <class T>
VoidResult delete_file_row(db::DbConnection& conn, std::string_view container_id, std::string_view file_id) {
    return ignore_count(db::exec_changes(conn, fmt::format("DELETE FROM {} WHERE {} = ? AND file_id = ?", T::files, T::key),
                                         {container_id, file_id}));
}

// Writes both columns on each call: a plain rename has to pass the current parent again, and a
// plain move the current name. `table` and `id_column` have to belong to T, whose key column
// completes the WHERE clause.
template <class T>
VoidResult update_name_parent(db::DbConnection& conn, const char* table, const char* id_column,
                              std::string_view container_id, std::string_view node_id, std::string_view name,
                              std::string_view parent) {
    // The bound values follow the question marks: name, parent, container, node.
    return ignore_count(db::exec_changes(
        conn, fmt::format("UPDATE {} SET name = ?, parent = ? WHERE {} = ? AND {} = ?", table, T::key, id_column),
        {name, parent, container_id, node_id}));
}

// Recursive delete, children before their folder. If A holds B and B lists A as its child, the
// walk enters A, then B, finds A already in `path` and returns success there; B's row is then
// deleted, and A's after it.
template <class T>
VoidResult delete_subtree(const typename T::Folder& folder, db::DbConnection& conn, std::set<std::string>& path) {
    auto row = T::load_folder(conn, folder.folder_id);
    if (!row) return tl::unexpected(row.error());
    if (!path.insert(row->folder_id).second) return {};  // already being removed further up
    auto files = T::files_below(conn, row->folder_id);
    if (!files) return tl::unexpected(files.error());
    // The container id comes from each file's own record, not from the folder being removed.
    for (const auto& f : *files)
        if (auto d = delete_file_row<T>(conn, T::container(f), f.file_id); !d) return d;
    auto folders = T::folders_below(conn, row->folder_id);
    if (!folders) return tl::unexpected(folders.error());
    for (const auto& sub : *folders)
        if (auto d = delete_subtree<T>(sub, conn, path); !d) return d;
    // Keeps `path` down to the folders between the start and the one in hand. Early error returns
    // skip this, which does no harm because the exported callers discard the set.
    path.erase(row->folder_id);
    return ignore_count(db::exec_changes(conn, fmt::format("DELETE FROM {} WHERE {} = ? AND folder_id = ?", T::folders, T::key),
                                         {T::container(folder), folder.folder_id}));
}

// Depth-first search that stops at the first waiting node. The starting folder's own server id is
// not examined, only those of the folders below it, so a caller that cares about the top folder
// has to check it separately.
template <class T>
Result<bool> pending_below(db::DbConnection& conn, std::string_view folder_id, std::set<std::string>& path) {
    auto row = T::load_folder(conn, folder_id);
    if (!row) return tl::unexpected(row.error());
    // Meeting a folder that is still on the path means a parent cycle, which counts as pending.
    if (!path.insert(row->folder_id).second) return true;
    auto files = T::files_below(conn, row->folder_id);
    if (!files) return tl::unexpected(files.error());
    // A file not uploaded yet, or whose edit is still queued: the transfer would leave it behind.
    for (const auto& f : *files)
        if (!f.server_file_id || f.server_file_id->empty() || !f.pending_hash.empty()) return true;
    auto folders = T::folders_below(conn, row->folder_id);
    if (!folders) return tl::unexpected(folders.error());
    for (const auto& sub : *folders) {
        // Checked before descending, so a subfolder without a server id settles the answer without
        // reading its content.
        if (!sub.server_folder_id || sub.server_folder_id->empty()) return true;
        auto below = pending_below<T>(conn, sub.folder_id, path);
        // Passes on an error or a true unchanged; only a clear false lets the loop go on to the
        // next subfolder.
        if (!below || *below) return below;
    }
    // Without this, a folder reached again by a separate branch would be taken for a cycle and
    // reported as pending.
    path.erase(row->folder_id);
    return false;
}

// Two channels carry the result: a refusal is a normal value in `outcome`, while a failed delete,
// enqueue or transaction comes back as the error. `outcome` starts as Committed and is changed
// only by the two refusals.
template <class T>
Result<TransferCommit> commit_transfer(db::DbConnection& conn, FolderTransferRequest<typename T::Folder> request) {
    TransferCommit outcome;
    auto done = db::run_immediate_transaction(conn, [&](db::DbConnection& c) -> VoidResult {
        // Scanned under the write lock: no upload or mkdir can land below between scan and commit.
        std::set<std::string> seen;
        auto pending = pending_below<T>(c, request.folder.folder_id, seen);
        if (!pending) {
            // Returning success ends the transaction normally with nothing written; the caller
            // learns of the failed scan from `kind` and the message.
            outcome = {TransferCommit::ScanFailed, pending.error().message};
            return {};
        }
        if (*pending) {
            outcome = {TransferCommit::PendingBelow, {}};
            return {};
        }
        std::set<std::string> path;
        // Delete and enqueue share the transaction, and either error is returned from the lambda
        // as the transaction's own, so the rows do not go without the job that replaces them.
        if (auto removed = delete_subtree<T>(request.folder, c, path); !removed) return removed;
        return mutations::enqueue_transfer_mutation(c, T::type, request.container_id, "folder", request.node_id,
                                                    request.dest_container_type, request.dest_container_id,
                                                    request.dest_parent_id);
    });
    if (!done) return tl::unexpected(done.error());
    return outcome;
}

}  // namespace

VoidResult delete_workspace_file_row(db::DbConnection& conn, std::string_view workspace_id, std::string_view file_id) {
    return delete_file_row<WorkspaceTables>(conn, workspace_id, file_id);
}
VoidResult delete_share_file_row(db::DbConnection& conn, std::string_view share_id, std::string_view file_id) {
    return delete_file_row<ShareTables>(conn, share_id, file_id);
}
// Takes both ids from the record, so the caller need not name the container separately.
VoidResult delete_workspace_file_record(db::WorkspaceFile record, db::DbConnection& conn) {
    return delete_file_row<WorkspaceTables>(conn, record.workspace_id, record.file_id);
}
VoidResult delete_share_file_record(db::ShareFile record, db::DbConnection& conn) {
    return delete_file_row<ShareTables>(conn, record.share_id, record.file_id);
}

VoidResult update_workspace_file_name_parent(db::DbConnection& conn, std::string_view workspace_id,
                                             std::string_view file_id, std::string_view name, std::string_view parent) {
    return update_name_parent<WorkspaceTables>(conn, "workspace_files", "file_id", workspace_id, file_id, name, parent);
}
VoidResult update_share_file_name_parent(db::DbConnection& conn, std::string_view share_id, std::string_view file_id,
                                         std::string_view name, std::string_view parent) {
    return update_name_parent<ShareTables>(conn, "share_files", "file_id", share_id, file_id, name, parent);
}
// The folder row alone changes. Rows below refer to it by folder id, which stays the same, so they
// need no update.
VoidResult update_workspace_folder_name_parent(db::DbConnection& conn, std::string_view workspace_id,
                                               std::string_view folder_id, std::string_view name, std::string_view parent) {
    return update_name_parent<WorkspaceTables>(conn, "workspace_folders", "folder_id", workspace_id, folder_id, name,
                                               parent);
}
VoidResult update_share_folder_name_parent(db::DbConnection& conn, std::string_view share_id,
                                           std::string_view folder_id, std::string_view name, std::string_view parent) {
    return update_name_parent<ShareTables>(conn, "share_folders", "folder_id", share_id, folder_id, name, parent);
}

// Starts the walk with a fresh path set; a set left over from another walk could make it skip
// folders.
VoidResult delete_workspace_folder_subtree(db::WorkspaceFolder folder, db::DbConnection& conn) {
    std::set<std::string> path;
    return delete_subtree<WorkspaceTables>(folder, conn, path);
}
VoidResult delete_share_folder_subtree(db::ShareFolder folder, db::DbConnection& conn) {
    std::set<std::string> path;
    return delete_subtree<ShareTables>(folder, conn, path);
}

Result<TransferCommit> commit_workspace_folder_transfer(db::DbConnection& conn,
                                                        FolderTransferRequest<db::WorkspaceFolder> request) {
    return commit_transfer<WorkspaceTables>(conn, std::move(request));
}
Result<TransferCommit> commit_share_folder_transfer(db::DbConnection& conn, FolderTransferRequest<db::ShareFolder> request) {
    return commit_transfer<ShareTables>(conn, std::move(request));
}

// The answer describes the moment of the scan. Later writes can change it, which is why the
// transfer commit scans again inside its own transaction.
Result<bool> has_pending_workspace_descendants(db::DbConnection& conn, std::string_view folder_id) {
    std::set<std::string> path;
    return pending_below<WorkspaceTables>(conn, folder_id, path);
}
Result<bool> has_pending_share_descendants(db::DbConnection& conn, std::string_view folder_id) {
    std::set<std::string> path;
    return pending_below<ShareTables>(conn, folder_id, path);
}

}  // namespace quilta::placeholders
