// The share tree sync's pass over one share and the stamp of its last complete pass.
#pragma once

#include <string>

#include "db/connection.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "sync/node_sync/walk.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

// The pass over one share on one connection, lent to every step; root children are stored under
// the share id. With a hand-off its first walk hands its operations on as it goes.
rt::Task<NodeSyncOutcome> sync_share_nodes(state::AppState& app, db::DbConnection& conn, std::string share_id,
                                           HandOff hand_off = {});

// Sets the share's last_sync_activity; a failure is logged and returned.
VoidResult update_share_sync_activity(db::DbConnection& conn, const std::string& share_id, const std::string& timestamp);

// Shares whose `refreshed` lies before the cut-off; with `hold`, workspace-internal shares are
// held back (no workspace-share listing vouched for them). Failures are logged and give none.
Ids load_stale_share_ids(db::DbConnection& conn, const std::string& cutoff, bool hold);

}  // namespace quilta::sync
