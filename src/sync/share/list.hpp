// The share listings stored into `shares`: the user's own shares and those of every joined
// workspace. A listing answers true only when it was whole and every share it kept was stored,
// so the stale sweep never takes a share whose row kept its old stamp for one that vanished.
#pragma once

#include <string>

#include "db/connection.hpp"
#include "quilta/records/share.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace quilta::sync {

enum class ShareUpsert { Written, Skipped, Failed };

// "send" shares do not materialise on disk and are skipped; the row never holds the password.
ShareUpsert upsert_share(db::DbConnection& conn, const records::ShareDetails& share, const std::string& refreshed);

rt::Task<bool> sync_user_shares(state::AppState& app, db::DbConnection& conn);
rt::Task<bool> sync_workspace_shares(state::AppState& app, db::DbConnection& conn);

}  // namespace quilta::sync
