// Workspaces a successful listing no longer returned leave with all their folders and files.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "stored/notify.hpp"

namespace quilta::sync {

// Deletes the workspaces' file, folder and workspace rows and advances the sync anchor in one
// transaction; after its COMMIT appends one Delete per workspace root folder to `ops`, in id
// order. A failure rolls everything back, is logged ("Failed to sweep stale workspaces") and
// leaves `ops` unchanged. An empty list does nothing at all.
void sweep_stale_workspaces_with_cascade(db::DbConnection& conn, std::span<const std::string> stale_ids,
                                         std::vector<cloud_filter::PlaceholderOp>& ops);

}  // namespace quilta::sync
