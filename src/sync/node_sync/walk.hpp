// The breadth-first walk of one container's folder tree that the workspace and share node syncs
// share: up to eight listings in flight, each finished listing stored (files, then folders; the
// listings that finished meanwhile in one transaction) and turned into placeholder operations
// before the next ones are handled, its children queued unless a pending delete keeps the walk
// out of them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "db/connection.hpp"
#include "runtime/sync.hpp"
#include "sync/diff_emit/changes.hpp"
#include "sync/node_sync/persist.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

inline constexpr std::size_t kMaxListingsInFlight = 8;
inline constexpr std::uint32_t kListingBreakerThreshold = 12;
// The most finished listings, and listed rows, stored in one transaction: other writers wait for
// its write lock (a listing larger than that alone commits its pieces one by one).
inline constexpr std::size_t kListingsPerCommit = kMaxListingsInFlight;
inline constexpr std::size_t kRowsPerCommit = kListingsPerCommit * kRowsPerStoredChunk;

// How many of the finished listings, given their rows in finishing order (0 for a failed one),
// are stored in the next commit: at least one when there is any.
std::size_t listings_for_one_commit(std::span<const std::size_t> rows);

// Hands a batch of placeholder operations to the change notice; the token is cancelled once the
// batch is applied.
using HandOff = std::function<rt::CancellationToken(std::vector<stored::PlaceholderOp>)>;

// What the walk asks of the container's own side.
struct WalkBindings {
    storage::ContainerRef container;
    const char* kind_label;  // "Workspace" or "Share"
    // The local id of a listed parent (its server id when no row holds it); a database error.
    std::function<Result<std::string>(db::DbConnection&, std::string_view container_id, std::string_view parent_id)>
        resolve_parent;
    // Stores one listing and pushes its operations; an error when the batch or a row was lost.
    std::function<VoidResult(db::DbConnection&, const ListedBatch&, const storage::FolderListing&, stored::PlaceholderOpSink&)>
        store_listing;
    // Set: a container's first walk hands its operations on as it stores them (none stay in the
    // outcome), and returns once they are applied.
    HandOff hand_off;
};

rt::Task<NodeSyncOutcome> run_node_sync_walk(state::AppState& app, db::DbConnection& conn, WalkBindings bindings);

}  // namespace quilta::sync
