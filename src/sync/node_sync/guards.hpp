// What the tree syncs' persist and sweep steps consult so that a listing cannot undo what the
// user just did locally, nor bring back what was just deleted: the reconciliation of a listed
// node with its pending mutation job, the recent-delete tombstones, the change test of a listed
// row and the delete-strike bookkeeping.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "mutations/pending_set.hpp"
#include "quilta/storage/operations.hpp"
#include "runtime/error.hpp"

namespace quilta::sync {

struct ListedNode {
    std::string id;
    std::string name;
    bool is_folder = false;
};

enum class ListedNodeDecision { Persist, Skip };

// Sets only the row's `refreshed` column and logs its own failure; supplied by the persist step.
using RefreshOnlyUpdate = std::function<void(db::DbConnection&, std::string_view node_id, std::string_view refreshed)>;

ListedNodeDecision reconcile_listed_node_with_pending_job(db::DbConnection& conn, const storage::ContainerRef& container,
                                                          std::string_view listed_parent_id, std::string_view refreshed,
                                                          const ListedNode& node, mutations::PendingSet& pending,
                                                          const RefreshOnlyUpdate& refresh_only);

// Ids tombstoned in the container within the last 300 s; a failed lookup warns and reads as none.
using db::load_recent_delete_tombstones;

// A stored row's texts in the order the change test compares them.
struct ListingSnapshot {
    std::string version;
    std::string modified;
    std::string name;
    std::string parent;
    std::int64_t change_seq = 0;
};

struct SnapshotComparison {
    bool changed = true;
    std::optional<std::int64_t> kept_change_seq;  // set when unchanged
};

SnapshotComparison compare_listing_snapshot(std::optional<ListingSnapshot> snapshot, std::string_view version,
                                            std::string_view modified, std::string_view name, std::string_view parent);

// A swept row as the strike steps see it.
struct StrikeRow {
    std::string id;
    std::string name;
    std::string parent;
};

// "{name}[{id}]" per row, joined by ", ".
std::string join_ids_for_log(std::span<const StrikeRow> rows);
std::vector<std::string> collect_row_id_refs(std::span<const StrikeRow> rows);

// `noun` is "workspace files", "workspace folders", "share files" or "share folders".
void log_delete_strikes_cleared(std::string_view container_id, std::string_view noun, std::span<const StrikeRow> rows,
                                std::size_t count);
void log_delete_strike_flagged(std::string_view container_id, std::string_view noun, std::span<const StrikeRow> rows,
                               std::size_t count);

// Sets missing_since to NULL on these share folders, 8000 ids a statement; rows updated.
Result<std::int64_t> clear_share_folder_strikes(db::DbConnection& conn, std::span<const std::string> folder_ids);
Result<std::int64_t> clear_workspace_folder_strikes(db::DbConnection& conn, std::span<const std::string> folder_ids);

}  // namespace quilta::sync
