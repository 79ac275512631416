// Removing node rows that complete listings no longer show, by two strikes: the first complete
// pass that misses a node stamps `missing_since`, a later one at least 60 s on deletes it (with
// its subtree, a Delete operation and history) unless it is protected, and only once the service
// confirms it gone. A delete event's pre-flag skips the wait, not the confirmation. One folder's
// children are swept alike after a single-folder sync.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "mutations/pending_set.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "stored/notify.hpp"
#include "sync/absence.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

inline constexpr std::int64_t kStrikeAgeSeconds = 60;
inline constexpr std::int64_t kUnseenTempAgeSeconds = 300;

enum class SweepKind { Workspace, Share };

// Nodes the sweeps never strike, delete or walk into: those with an unfinished mutation job,
// uploads still carrying their temporary id, and folders an upload in flight adds a file into.
NodeIdSet collect_sweep_protected_ids(db::DbConnection& conn, SweepKind kind, std::string_view container_id,
                                      const mutations::PendingSet& pending);
// The parent folders of active, retrying and paused uploads adding a file into this container.
std::vector<std::string> load_inflight_upload_parent_ids(db::DbConnection& conn, SweepKind kind,
                                                         std::string_view container_id);

struct StalePartition {
    std::vector<SweepRow> deletable;
    std::vector<SweepRow> strike;
};
// Unstruck rows take a strike; struck ones are deletable once the strike is 60 s old (the
// pre-flag at once), an unseen temporary node only from 300 s after its creation.
StalePartition partition_stale_candidates(std::vector<SweepRow> rows, db::WallTime now);

// The whole container after a complete pass; operations are appended after the commit.
rt::Task<void> sweep_stale_workspace_nodes(state::AppState& app, db::DbConnection& conn, std::string workspace_id,
                                           std::string walk_start, mutations::PendingSet& pending,
                                           const NodeIdSet& listed_parents, Ops& ops);
rt::Task<void> sweep_stale_share_nodes(state::AppState& app, db::DbConnection& conn, std::string share_id,
                                       std::string walk_start, mutations::PendingSet& pending,
                                       const NodeIdSet& listed_parents, Ops& ops);

// What the whole-container transaction works from. Rows outside `checked` (not handed to the
// absence check, or left undecided by it) keep their strike or pre-flag.
struct SweepPlan {
    std::string container_id;
    std::string walk_start;
    NodeIdSet vetoed;
    NodeIdSet protected_ids;
    const NodeIdSet* listed_parents = nullptr;
    NodeIdSet checked;
    db::WallTime now;
};
VoidResult sweep_stale_nodes_tx(db::DbConnection& conn, SweepKind kind, const SweepPlan& plan, stored::PlaceholderOpSink& sink);

// The direct children of one listed folder (its server id, or the container id for the root),
// with the same absence check before a second strike deletes; operations are appended.
rt::Task<void> sweep_workspace_folder_scoped(state::AppState& app, db::DbConnection& conn, std::string workspace_id,
                                             std::string server_folder_id, std::string sync_start,
                                             const mutations::PendingSet& pending, Ops& ops);
rt::Task<void> sweep_share_folder_scoped(state::AppState& app, db::DbConnection& conn, std::string share_id,
                                         std::string server_folder_id, std::string sync_start,
                                         const mutations::PendingSet& pending, Ops& ops);

// Workspaces whose `refreshed` lies before the cut-off; a failure is logged and gives none.
Ids load_stale_workspace_ids(db::DbConnection& conn, const std::string& cutoff);
// Containers holding a strike that awaits its second absence (not the pre-flag, not an unseen
// temporary node younger than 300 s), each once.
Ids load_workspaces_with_pending_strikes(db::DbConnection& conn, db::WallTime now = db::wall_now());
Ids load_shares_with_pending_strikes(db::DbConnection& conn, db::WallTime now = db::wall_now());

}  // namespace quilta::sync
