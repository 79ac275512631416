// The stored-tree changes of local deletes, renames, moves and transfers, each over the workspace
// tables and the share tables alike. They run on the caller's connection and, except for the
// transfer commits, inside the caller's immediate transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "db/connection.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "skyvane/errors.hpp"

namespace quilta::placeholders {

VoidResult delete_workspace_file_row(db::DbConnection& conn, std::string_view workspace_id, std::string_view file_id);
VoidResult delete_share_file_row(db::DbConnection& conn, std::string_view share_id, std::string_view file_id);
VoidResult delete_workspace_file_record(db::WorkspaceFile record, db::DbConnection& conn);
VoidResult delete_share_file_record(db::ShareFile record, db::DbConnection& conn);

VoidResult update_workspace_file_name_parent(db::DbConnection& conn, std::string_view workspace_id,
                                             std::string_view file_id, std::string_view name, std::string_view parent);
VoidResult update_share_file_name_parent(db::DbConnection& conn, std::string_view share_id, std::string_view file_id,
                                         std::string_view name, std::string_view parent);
VoidResult update_workspace_folder_name_parent(db::DbConnection& conn, std::string_view workspace_id,
                                               std::string_view folder_id, std::string_view name, std::string_view parent);
VoidResult update_share_folder_name_parent(db::DbConnection& conn, std::string_view share_id,
                                           std::string_view folder_id, std::string_view name, std::string_view parent);

// The folder's row and every row below it, post-order; a folder met again on the way down (a
// parent cycle) is not entered twice. The first failing statement ends the walk.
VoidResult delete_workspace_folder_subtree(db::WorkspaceFolder folder, db::DbConnection& conn);
VoidResult delete_share_folder_subtree(db::ShareFolder folder, db::DbConnection& conn);

template <class Folder>
struct FolderTransferRequest {
    Folder folder;
    std::string container_id;
    std::string node_id;
    std::string dest_container_type, dest_container_id, dest_parent_id;
};
// In one immediate transaction of their own: when nothing below the folder waits for the
// service, the subtree goes and the Transfer job comes; otherwise nothing is written.
struct TransferCommit {
    enum Kind { Committed, PendingBelow, ScanFailed } kind = Committed;
    std::string scan_error;
};
Result<TransferCommit> commit_workspace_folder_transfer(db::DbConnection& conn,
                                                        FolderTransferRequest<db::WorkspaceFolder> request);
Result<TransferCommit> commit_share_folder_transfer(db::DbConnection& conn, FolderTransferRequest<db::ShareFolder> request);

// Whether anything below the folder still waits for the service (no server id, or an edit still
// queued for upload). A parent cycle answers true: such a tree cannot be handed over safely.
Result<bool> has_pending_workspace_descendants(db::DbConnection& conn, std::string_view folder_id);
Result<bool> has_pending_share_descendants(db::DbConnection& conn, std::string_view folder_id);

}  // namespace quilta::placeholders
