/*
 * Describes the share tables to the common container cascade and passes on the stale ids and the
 * caller's operation list, so shares and workspaces go through the same deletion code.
 */
#include "sync/share/stale_cascade.hpp"

#include "sync/container_cascade.hpp"
#include "sync/diff_emit/deletes.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::share::sweep");
}  // namespace

void sweep_stale_shares_with_cascade(db::DbConnection& conn, std::span<const std::string> stale_ids,
                                     std::vector<cloud_filter::PlaceholderOp>& ops) {
    // Built on the first call and reused by later ones. The text fields are told apart by position
    // alone: file table, folder table, container table, then key column.
    static const ContainerCascade kind{"share_files",
                                       "share_folders",
                                       "shares",
                                       "share_id",
                                       &emit_share_root_delete,
                                       &logger,
                                       "Swept stale shares (with cascade)",
                                       "Failed to sweep stale shares",
                                       false};
    sweep_stale_containers_with_cascade(kind, conn, stale_ids, ops);
}

}  // namespace quilta::sync
