// The stored children of a workspace directory with the queued local changes laid over them, and
// the end-of-cycle check that the local tree shows every stored item: add operations for what is
// missing on disk. Nothing here writes to the database or the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/connection.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/mutation_jobs.hpp"

namespace quilta::local {

// A container's queued local changes: nodes with a queued delete, nodes with a queued new name.
struct PendingOverlay {
    std::set<std::string, std::less<>> deleted;
    std::map<std::string, std::string, std::less<>> new_names;
};

// The container's mutation jobs whose status is active, retrying, paused or pushed, on the nodes
// whose parent is `parent_id` ("workspace" or "share" tables by `container_type`).
Result<std::vector<db::MutationJob>> load_non_terminal_for_children(db::DbConnection& conn, std::string_view container_type,
                                                                    std::string_view container_id, std::string_view parent_id);
// Jobs in the given order; a payload that does not decode is skipped, a later rename wins.
PendingOverlay build_pending_overlay(const std::vector<db::MutationJob>& jobs);

struct StoredChildren {
    std::vector<db::WorkspaceFolder> folders;
    std::vector<db::WorkspaceFile> files;
};

// The rows whose parent is `parent_id` (the workspace id for its top), in the order read, without
// a folder naming itself as its parent, those with a queued delete left out and a queued rename's
// new name in place.
Result<StoredChildren> enumerate_children(db::DbConnection& conn, std::string_view workspace_id,
                                          std::string_view parent_id);

// What a walk counts and meets as it goes, and the Adds it need not build.
struct ReconcileWalk {
    std::uint64_t adds = 0;
    std::uint64_t repaired = 0;
    std::set<std::string> seen;  // identities of the placeholders met on the walk
    // A file's Add equal to one the caller holds already is left out as it is found: on a first
    // sync that is every file, and the walk would hold a second list of the whole tree.
    std::function<bool(const cloud_filter::AddOp&)> queued;
};

// Queues an Add for every stored child of `parent_id` with no placeholder in `directory`, and
// descends into the folders present (and into a plain folder named like a missing one).
void reconcile_workspace_dir(db::DbConnection& conn, const std::filesystem::path& directory,
                             std::string_view workspace_id, std::string_view parent_id,
                             std::vector<cloud_filter::PlaceholderOp>& operations, ReconcileWalk& walk);
// The same for a whole workspace from its folder `directory`, leaving out the Add of an item whose
// placeholder stands elsewhere in the workspace (a move that was never carried), with everything
// the Adds would have put below it: a second placeholder of one item would make a delete of
// either delete it at the service.
void reconcile_workspace_tree(db::DbConnection& conn, const std::filesystem::path& directory,
                              std::string_view workspace_id, std::vector<cloud_filter::PlaceholderOp>& operations,
                              ReconcileWalk& walk);
// Queues the whole stored subtree of a folder missing on disk, pre-order.
void queue_subtree(db::DbConnection& conn, const std::filesystem::path& directory, std::string_view workspace_id,
                   std::string_view folder_id, std::vector<cloud_filter::PlaceholderOp>& operations,
                   ReconcileWalk& walk, std::set<std::string>& visited);
// Whether the placeholder at `path` carries `expected`; an unreadable one counts as present.
bool placeholder_has_identity(const std::filesystem::path& path, const cloud_filter::PlaceholderIdentity& expected);

}  // namespace quilta::local
