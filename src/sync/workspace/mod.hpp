// The workspace tree sync's entry points: the account's workspace list, one workspace's node
// sync pass and the stamp of its last complete pass.
#pragma once

#include <string>

#include "db/connection.hpp"
#include "quilta/records/listings.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "sync/node_sync/persist.hpp"
#include "sync/node_sync/walk.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

// The pass over one workspace, its root children stored under the workspace id. With a hand-off
// its first walk hands its operations on as it goes (see WalkBindings).
rt::Task<NodeSyncOutcome> sync_workspace_nodes(state::AppState& app, db::DbConnection& conn, std::string workspace_id,
                                               HandOff hand_off = {});

// One listed folder stored as the pass stores it: its files, then its folders, in pieces of at
// most kRowsPerStoredChunk rows, each committed before its placeholder operations are pushed.
VoidResult store_workspace_listing(db::DbConnection& conn, const ListedBatch& batch, const storage::FolderListing& listing,
                                   stored::PlaceholderOpSink& sink);

// Sets last_sync_activity; a failure is logged and returned.
VoidResult update_workspace_sync_activity(db::DbConnection& conn, const std::string& workspace_id,
                                          const std::string& timestamp);

// The listing with the current login's token; a service error reads "API error: ApiError { … }".
rt::Task<Result<records::AllWorkspacesResponse>> fetch_all_workspaces(state::AppState& app);

// Stores every decoded workspace with one stamp. True only when the listing was whole and every
// row was stored: a row left with its old stamp would look vanished to the stale sweep.
rt::Task<bool> sync_all_workspaces(state::AppState& app, db::DbConnection& conn);

}  // namespace quilta::sync
