// Folder node rows of workspaces and shares (twin tables workspace_folders and share_folders) and
// the shared folder queries: lookups, local/server id translation and the sweep's strike updates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

inline constexpr std::string_view DELETE_PREFLAG_SENTINEL = "0001-01-01T00:00:00+00:00";

#define QUILTA_FOLDER_ROW_FIELDS(container, share_attr) \
    std::int32_t id = 0;                                \
    std::string folder_id;                              \
    std::string container;                              \
    std::string refreshed;                              \
    std::string name;                                   \
    std::string parent;                                 \
    std::string version;                                \
    std::string created;                                \
    std::string modified;                               \
    bool restricted = false;                            \
    bool dmca = false;                                  \
    bool locked = false;                                \
    std::optional<bool> is_share_root;                  \
    std::optional<std::string> share_attr;              \
    std::optional<std::string> lock_info;               \
    std::optional<std::string> server_folder_id;        \
    std::optional<std::string> missing_since;           \
    std::int64_t change_seq = 0;                        \
    bool seen_in_listing = false;

struct WorkspaceFolder {
    QUILTA_FOLDER_ROW_FIELDS(workspace_id, share_id)
    bool operator==(const WorkspaceFolder&) const = default;
    static Result<WorkspaceFolder> from_external_id(DbConnection& conn, std::string_view folder_id);
};

struct ShareFolder {
    QUILTA_FOLDER_ROW_FIELDS(share_id, share_id_field)
    bool operator==(const ShareFolder&) const = default;
    static Result<ShareFolder> from_external_id(DbConnection& conn, std::string_view folder_id);
};

#undef QUILTA_FOLDER_ROW_FIELDS

using DbWorkspaceFolder = WorkspaceFolder;
using DbShareFolder = ShareFolder;

inline Result<WorkspaceFolder> load_workspace_folder_by_folder_id(DbConnection& conn, std::string_view folder_id) {
    return WorkspaceFolder::from_external_id(conn, folder_id);
}
inline Result<ShareFolder> load_share_folder_by_folder_id(DbConnection& conn, std::string_view folder_id) {
    return ShareFolder::from_external_id(conn, folder_id);
}

// No row gives an absent record.
// Every row whose `parent` is the given folder id, in no order.
Result<std::vector<WorkspaceFolder>> load_workspace_folders_by_parent(DbConnection& conn, std::string_view parent);
Result<std::vector<ShareFolder>> load_share_folders_by_parent(DbConnection& conn, std::string_view parent);
Result<std::optional<WorkspaceFolder>> load_workspace_folder_by_workspace_id_parent_name(
    DbConnection& conn, std::string_view workspace_id, std::string_view parent, std::string_view name);
Result<std::optional<ShareFolder>> load_share_folder_by_share_id_parent_name(DbConnection& conn, std::string_view share_id,
                                                                            std::string_view parent,
                                                                            std::string_view name);

// The local id under which a listed folder's children are stored: the container id itself, the
// folder_id of the row holding that server id, or the server id when no row holds it. A
// database failure is returned, never mistaken for "no row".
Result<std::string> load_workspace_folder_id_by_server_id(DbConnection& conn, std::string_view workspace_id,
                                                          std::string_view server_folder_id);
Result<std::string> load_share_folder_id_by_server_id(DbConnection& conn, std::string_view share_id,
                                                      std::string_view server_folder_id);

// The folder's server id (absent while it has none); no row is the not-found error.
Result<std::optional<std::string>> load_workspace_folder_server_id(DbConnection& conn, std::string_view folder_id);
Result<std::optional<std::string>> load_share_folder_server_id(DbConnection& conn, std::string_view folder_id);
// The same for a folder named by either its local or its server id.
Result<std::optional<std::string>> load_workspace_folder_server_id_by_any_id(DbConnection& conn, std::string_view id);
Result<std::optional<std::string>> load_share_folder_server_id_by_any_id(DbConnection& conn, std::string_view id);

// Share ids recorded on folders of the given workspaces (a share id may repeat).
Result<std::vector<std::string>> load_workspace_folder_share_ids_by_workspace_ids(
    DbConnection& conn, std::span<const std::string> workspace_ids);

// Strike 1: sets missing_since where it is NULL, in chunks of 8000 ids; returns rows changed.
Result<std::int64_t> mark_workspace_folders_missing(DbConnection& conn, std::span<const std::string> folder_ids,
                                                    std::string_view timestamp);
Result<std::int64_t> mark_share_folders_missing(DbConnection& conn, std::span<const std::string> folder_ids,
                                                std::string_view timestamp);
// Sets missing_since unconditionally (callers pass nothing to clear strikes and the sentinel).
Result<std::int64_t> update_share_folders_missing_since_by_folder_id(DbConnection& conn,
                                                                     std::span<const std::string> folder_ids,
                                                                     const std::optional<std::string>& value);
Result<std::int64_t> update_workspace_folders_missing_since_by_folder_id(DbConnection& conn,
                                                                         std::span<const std::string> folder_ids,
                                                                         const std::optional<std::string>& value);

// Deletes the rows with these folder ids, 8000 ids a statement; the first failing statement ends
// it (the caller's transaction decides about the chunks already run). Returns rows deleted.
Result<std::int64_t> delete_workspace_folders_by_ids(DbConnection& conn, std::span<const std::string> folder_ids);
Result<std::int64_t> delete_share_folders_by_ids(DbConnection& conn, std::span<const std::string> folder_ids);

}  // namespace quilta::db
