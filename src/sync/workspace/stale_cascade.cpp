/*
 * Describes the workspace tables to the common container cascade and passes on the stale ids and
 * the caller's operation list, so the deletion follows the same path as for shares.
 */
#include "sync/workspace/stale_cascade.hpp"

#include "sync/container_cascade.hpp"
#include "sync/diff_emit/deletes.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::workspace::sweep");
}  // namespace

void sweep_stale_workspaces_with_cascade(db::DbConnection& conn, std::span<const std::string> stale_ids,
                                         std::vector<cloud_filter::PlaceholderOp>& ops) {
    // Built once, on the first call. Table names and key column are told apart by position alone,
    // so swapping two would still compile; the closing flag is true here and false for shares.
    static const ContainerCascade kind{"workspace_files",
                                       "workspace_folders",
                                       "workspaces",
                                       "workspace_id",
                                       &emit_workspace_root_delete,
                                       &logger,
                                       "Swept stale workspaces (with cascade)",
                                       "Failed to sweep stale workspaces",
                                       true};
    sweep_stale_containers_with_cascade(kind, conn, stale_ids, ops);
}

}  // namespace quilta::sync
