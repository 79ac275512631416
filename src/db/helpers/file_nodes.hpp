// File node rows of workspaces and shares (twin tables workspace_files and share_files) and the
// shared statements over them. Each operation runs one statement on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// One field per column, in table order; `container` names column 3.
#define QUILTA_FILE_ROW_FIELDS(container)        \
    std::int32_t id = 0;                         \
    std::string file_id;                         \
    std::string container;                       \
    std::string refreshed;                       \
    std::string name;                            \
    std::string parent;                          \
    std::string version;                         \
    std::string created;                         \
    std::string modified;                        \
    std::int64_t size = 0;                       \
    std::string hash;                            \
    std::string hash_algo;                       \
    std::string mimetype;                        \
    std::string mimecategory;                    \
    bool restricted = false;                     \
    bool dmca = false;                           \
    bool locked = false;                         \
    std::optional<std::string> lock_info;        \
    std::optional<std::string> metadata;         \
    std::string node_type = "file";              \
    std::optional<std::string> zero_since;       \
    std::optional<std::string> server_file_id;   \
    std::optional<std::string> missing_since;    \
    std::int64_t change_seq = 0;                 \
    bool seen_in_listing = false;                \
    std::string pending_hash;                    \
    std::int64_t pending_size = 0;

struct WorkspaceFile {
    QUILTA_FILE_ROW_FIELDS(workspace_id)
    bool operator==(const WorkspaceFile&) const = default;
    // The row whose file_id is `file_id`; no row is the not-found error.
    static Result<WorkspaceFile> from_external_id(DbConnection& conn, std::string_view file_id);
};

struct ShareFile {
    QUILTA_FILE_ROW_FIELDS(share_id)
    bool operator==(const ShareFile&) const = default;
    static Result<ShareFile> from_external_id(DbConnection& conn, std::string_view file_id);
};

#undef QUILTA_FILE_ROW_FIELDS

using DbWorkspaceFile = WorkspaceFile;
using DbShareFile = ShareFile;

inline Result<WorkspaceFile> load_workspace_file_by_file_id(DbConnection& conn, std::string_view file_id) {
    return WorkspaceFile::from_external_id(conn, file_id);
}
inline Result<ShareFile> load_share_file_by_file_id(DbConnection& conn, std::string_view file_id) {
    return ShareFile::from_external_id(conn, file_id);
}

// No row is the not-found error (is_not_found), which callers read as "no such file".
Result<WorkspaceFile> load_workspace_files_by_workspace_id_parent_name(DbConnection& conn, std::string_view workspace_id,
                                                                       std::string_view parent, std::string_view name);
Result<ShareFile> load_share_files_by_share_id_parent_name(DbConnection& conn, std::string_view share_id,
                                                           std::string_view parent, std::string_view name);

// The row whose file_id or server_file_id is `id`; a row matching by file_id is preferred.
Result<WorkspaceFile> load_workspace_file_by_file_or_server_id(DbConnection& conn, std::string_view id);
Result<ShareFile> load_share_file_by_file_or_server_id(DbConnection& conn, std::string_view id);

// Every row whose `parent` is the given folder id, in no order.
Result<std::vector<WorkspaceFile>> load_workspace_files_by_parent(DbConnection& conn, std::string_view parent);
Result<std::vector<ShareFile>> load_share_files_by_parent(DbConnection& conn, std::string_view parent);
Result<std::int64_t> delete_workspace_file_by_file_id(DbConnection& conn, std::string_view file_id);
Result<std::int64_t> delete_share_file_by_file_id(DbConnection& conn, std::string_view file_id);

// Deletes in chunks of at most 8000 ids and returns the sum; stops at the first failing chunk.
Result<std::int64_t> delete_workspace_files_by_ids(DbConnection& conn, std::span<const std::string> file_ids);
Result<std::int64_t> delete_share_files_by_ids(DbConnection& conn, std::span<const std::string> file_ids);

// Strike 1: sets missing_since where it is NULL, 8000 ids a statement; rows changed.
Result<std::int64_t> mark_workspace_files_missing(DbConnection& conn, std::span<const std::string> file_ids,
                                                  std::string_view timestamp);
Result<std::int64_t> mark_share_files_missing(DbConnection& conn, std::span<const std::string> file_ids,
                                              std::string_view timestamp);
// Sets missing_since unconditionally (none clears strikes and the pre-flag).
Result<std::int64_t> set_workspace_files_missing_since(DbConnection& conn, std::span<const std::string> file_ids,
                                                       const std::optional<std::string>& value);
Result<std::int64_t> set_share_files_missing_since(DbConnection& conn, std::span<const std::string> file_ids,
                                                   const std::optional<std::string>& value);

// Releases `stamp` from the file matched by either id; another job's stamp is left alone.
// An empty stamp releases nothing and runs no statement.
Result<std::int64_t> clear_workspace_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                           std::string_view stamp);
Result<std::int64_t> clear_share_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                       std::string_view stamp);
// Puts a pending content stamp (hash and size of the bytes on their way) on the file matched by
// either id.
Result<std::int64_t> stamp_workspace_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                           std::string_view hash, std::int64_t size);
Result<std::int64_t> stamp_share_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                       std::string_view hash, std::int64_t size);

// Whether the node row (matched by either id within the container) carries the delete pre-flag.
enum class NodeTable { WorkspaceFolders, WorkspaceFiles, ShareFolders, ShareFiles };
Result<bool> has_delete_preflag(DbConnection& conn, NodeTable table, std::string_view container_id,
                                std::string_view node_id);

// A placement of the bytes stamped `stamp` (of `placed_size` bytes, edited from `base_hash`): the
// file adopts the stamp as its hash, also when a later edit's stamp is on the row (that stamp
// stays; its own stays released only by its job), unless the row's hash is neither the base nor
// the stamp (a listing brought newer content meanwhile). The hash takes the stamp's algorithm
// `stamp_algo` (kept as it was when empty). The rows changed.
Result<std::int64_t> settle_workspace_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                            std::string_view stamp, std::int64_t placed_size,
                                                            std::string_view base_hash, std::string_view stamp_algo);
Result<std::int64_t> settle_share_files_pending_content(DbConnection& conn, std::string_view node_id,
                                                        std::string_view stamp, std::int64_t placed_size,
                                                        std::string_view base_hash, std::string_view stamp_algo);

}  // namespace quilta::db
