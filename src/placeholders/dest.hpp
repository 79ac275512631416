// What a local rename or move needs to know of its destination folder, the connection the
// handlers work on, and the rename and move jobs with their history entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "skyvane/errors.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::placeholders {

struct DestinationParent {
    std::string parent_id;        // what a move's job names: a server id, a temp id, or "root"
    std::string local_parent_id;  // the row's folder id, or the container id at its top
    std::string container_id;
    std::string container_type;   // "workspace" or "share"
    bool parent_is_pending_mkdir = false;
    bool operator==(const DestinationParent&) const = default;
};

// "DB connection unavailable" when the pool gives none.
skyvane::ProviderResult<db::DbConnection> provider_db_connection(const state::AppState& app);

// The folder or container the placeholder at `parent_path` stands for; none for anything that
// cannot hold an item (the root, an organisation, "Shared with me", a file, a plain folder).
skyvane::ProviderResult<std::optional<DestinationParent>> resolve_destination_parent(
    db::DbConnection& conn, const std::filesystem::path& parent_path);

// "root" for the container's top; the folder's server id; none when it has none yet.
std::optional<std::string> resolve_parent_server_id(db::DbConnection& conn, std::string_view container_type,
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
