// The organisation sync: both organisation listings stored in one immediate transaction, the
// sweep of organisations no listing renewed, and the `visible` flag from the container state.
#pragma once

#include <string>

#include "db/connection.hpp"
#include "quilta/api/endpoints/account.hpp"
#include "quilta/partial_list.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace quilta::sync {

// The listings with the current login's token; a service error reads "API error: ApiError { … }".
rt::Task<Result<PartialList<api::Organization>>> fetch_orgs(state::AppState& app);
rt::Task<Result<PartialList<api::Organization>>> fetch_external_orgs(state::AppState& app);

// Stores both listings with one stamp. True only when both arrived whole and every write
// committed: a row left with its old stamp would look vanished to the stale sweep.
rt::Task<bool> sync_orgs(state::AppState& app, db::DbConnection& conn);

// Deletes the organisations not refreshed since `cycle_stamp`; the anchor moves only when some went.
void sweep_stale_orgs(db::DbConnection& conn, const std::string& cycle_stamp);

// An organisation is visible unless its container-state entry is blocked or hidden; only
// changed rows are written.
void reconcile_org_visibility(state::AppState& app, db::DbConnection& conn);

}  // namespace quilta::sync
