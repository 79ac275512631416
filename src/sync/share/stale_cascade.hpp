// Shares a successful listing no longer returned leave with all their folders and files.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "stored/notify.hpp"

namespace quilta::sync {

// The share twin of sweep_stale_workspaces_with_cascade: share_files, share_folders (by the
// holding share, not a folder's share_id_field) and shares rows; "Failed to sweep stale shares".
void sweep_stale_shares_with_cascade(db::DbConnection& conn, std::span<const std::string> stale_ids,
                                     std::vector<cloud_filter::PlaceholderOp>& ops);

}  // namespace quilta::sync
