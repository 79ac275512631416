// Node tombstones: the record of a delete reported by the service that outlives the node's row,
// so a stale listing does not bring the node back while the service still lists it.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

inline constexpr std::chrono::seconds NODE_TOMBSTONE_TTL_SECS{300};
inline constexpr std::chrono::seconds NODE_TOMBSTONE_RETENTION_SECS{3600};

struct NodeKey {
    std::string_view container_type;  // "workspace" or "share"
    std::string_view container_id;
    std::string_view node_id;
};

// Whether the node has a tombstone younger than the live period.
Result<bool> has_live_node_tombstone(DbConnection& conn, NodeKey key, WallTime now = wall_now());
// Inserts the node's tombstone or refreshes its time; a failure is logged, never returned.
void record_node_tombstone(DbConnection& conn, NodeKey key, std::string_view node_kind, WallTime now = wall_now());
Result<std::int64_t> lift_node_tombstone(DbConnection& conn, NodeKey key);
// Node ids of the container's live tombstones; the error of a failed lookup. Inside a
// transaction a failure must end it: the engine may have rolled it back already.
Result<std::set<std::string>> try_load_recent_delete_tombstones(DbConnection& conn, std::string_view container_type,
                                                                std::string_view container_id, WallTime now = wall_now());
// The same; a failed lookup is logged and reads as none.
std::set<std::string> load_recent_delete_tombstones(DbConnection& conn, std::string_view container_type,
                                                    std::string_view container_id, WallTime now = wall_now());
Result<std::int64_t> prune_expired_node_tombstones(DbConnection& conn, WallTime now = wall_now());

}  // namespace quilta::db
