// Reads of the placeholder passes (folder icons, coverage report): visible and joined containers,
// the folders that hold a share, a folder's name and parent, and one folder's children.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// The orgs rows whose visible flag is set, in database order.
Result<std::vector<DbOrg>> load_visible_orgs(DbConnection& conn);

// The workspaces of the organisation (by its domain) whose user_status is "joined".
Result<std::vector<DbWorkspace>> load_joined_workspaces(DbConnection& conn, const DbOrg& org);

// The workspace_folders rows that hold a share (share_id set); the first row that fails to
// decode ends the load with its error.
Result<std::vector<DbWorkspaceFolder>> load_share_mount_folders(DbConnection& conn);

// The name and parent of a workspace folder; none when there is no row or the query fails.
std::optional<std::pair<std::string, std::string>> lookup_folder_name_and_parent(DbConnection& conn,
                                                                                 std::string_view folder_id);

struct ChildFolder {
    std::string folder_id;
    std::string name;
    bool operator==(const ChildFolder&) const = default;
};
struct ChildFile {
    std::string file_id;
    std::string name;
    std::int64_t size = 0;
    bool operator==(const ChildFile&) const = default;
};
struct WorkspaceChildren {
    std::vector<ChildFolder> folders;
    std::vector<ChildFile> files;
};

// The folders (other than the parent itself) and files whose parent is `parent_id`, in database
// order. No pending-mutation overlay is applied here.
Result<WorkspaceChildren> load_workspace_children(DbConnection& conn, std::string_view workspace_id,
                                                  std::string_view parent_id);

}  // namespace quilta::db
