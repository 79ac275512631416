// The connection the local-change handlers work on, the parent ids of their jobs, and the
// rename and move jobs with their history entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_filter/provider/destination.hpp"
#include "db/connection.hpp"
#include "skyvane/errors.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::placeholders {

using cloud_filter::DestinationParent;
using cloud_filter::resolve_destination_parent;


// "DB connection unavailable" when the pool gives none.
skyvane::ProviderResult<db::DbConnection> provider_db_connection(const state::AppState& app);


// "root" for the container's top; the folder's server id; none when it has none yet.
std::optional<std::string> resolve_parent_server_id(db::DbConnection& conn, std::string_view container_type,
                                                    std::string_view container_id, std::string_view parent_id);

// The parent as queued jobs name it: "root", the folder's server id, or the temporary id of a
// folder still being created here (the queue holds a job naming it until the service made it,
// then names the service's folder); none when no such folder is stored.
std::optional<std::string> service_parent_id(db::DbConnection& conn, std::string_view container_type,
                                             std::string_view container_id, std::string_view parent_id);

// The job (folded into a pending one where the queue's rules allow) and a local history entry.
VoidResult enqueue_move_mutation(db::DbConnection& conn, std::string_view container_type, std::string_view container_id,
                                 std::string_view node_type, std::string_view node_id, std::string_view old_parent_id,
                                 std::string_view new_parent_id);
VoidResult enqueue_rename_mutation(db::DbConnection& conn, std::string_view container_type, std::string_view container_id,
                                   std::string_view node_type, std::string_view node_id, std::string_view old_name,
                                   std::string_view new_name);
VoidResult enqueue_rename_and_move_mutation(db::DbConnection& conn, std::string_view container_type,
                                            std::string_view container_id, std::string_view node_type,
                                            std::string_view node_id, std::string_view old_name,
                                            std::string_view new_name, std::string_view old_parent_id,
                                            std::string_view new_parent_id);

// After the finaliser placed a file that had a temporary id under `placed_name` in
// `placed_parent_id`: queues the rename or move the user made meanwhile, naming the file by its
// real id, in a transaction of its own. Nothing when the stored row matches what was placed.
skyvane::ProviderResult<void> reconcile_post_placement_rename(db::DbConnection& conn, std::string_view container_type,
                                                              std::string_view container_id, std::string_view real_file_id,
                                                              std::string_view temp_id, std::string_view placed_name,
                                                              std::string_view placed_parent_id);

}  // namespace quilta::placeholders
