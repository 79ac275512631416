// Writing one listed folder's files or folders into the node tables of a workspace or a share,
// one batch per listing. Listed values never undo local work the service has not seen: a
// pre-flagged or recently deleted node is not re-added, a pending rename or move keeps the local
// name and parent, a pending delete keeps an unstored node out, and a locally created node is
// adopted instead of duplicated. Rows that really changed carry the batch's sync anchor.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "mutations/pending_set.hpp"
#include "quilta/storage/folder_list.hpp"
#include "runtime/error.hpp"
#include "sync/diff_emit/changes.hpp"
#include "sync/node_sync/stats.hpp"

namespace quilta::sync {

// One listing as the persist steps take it. `parent_id` is the listed folder's server id, or the
// container id for its root listing; `refreshed` the listing's stamp; `now` the clock's time.
struct ListedBatch {
    std::string_view container_id;
    std::string_view parent_id;
    std::string_view refreshed;
    mutations::PendingSet& pending;
    NodeSyncStats& stats;
    db::WallTime now;
};

// The most rows of one listing stored in one transaction: a folder of a hundred thousand files
// stored at once would keep every other writer out past its busy timeout.
inline constexpr std::size_t kRowsPerStoredChunk = 1000;

// Runs `store` over consecutive pieces of `rows` of at most kRowsPerStoredChunk, each meant to be
// one transaction; every piece runs, and the first error is the answer.
template <class Row, class Store>
VoidResult store_in_chunks(std::span<const Row> rows, Store&& store) {
    VoidResult outcome;
    for (std::size_t at = 0; at < rows.size(); at += kRowsPerStoredChunk) {
        auto stored = store(rows.subspan(at, std::min(kRowsPerStoredChunk, rows.size() - at)));
        if (!stored && outcome) outcome = std::move(stored);
    }
    return outcome;
}

// One "BEGIN IMMEDIATE" transaction each; an error means the batch was rolled back.
Result<PersistedFiles> persist_workspace_files(db::DbConnection& conn, const ListedBatch& batch,
                                               std::span<const storage::ListedFile> files);
Result<PersistedFolders> persist_workspace_folders(db::DbConnection& conn, const ListedBatch& batch,
                                                   std::span<const storage::ListedFolder> folders);
// The share files run inside the emitter's transaction and open none; the folders open their own.
Result<PersistedFiles> persist_share_files(db::DbConnection& conn, const ListedBatch& batch,
                                           std::span<const storage::ListedFile> files);
Result<PersistedFolders> persist_share_folders(db::DbConnection& conn, const ListedBatch& batch,
                                               std::span<const storage::ListedFolder> folders);

// Sets `refreshed` of the row whose local or server id is `node_id`; false (logged) on failure.
bool refresh_workspace_file(db::DbConnection& conn, std::string_view node_id, std::string_view refreshed);
bool refresh_workspace_folder(db::DbConnection& conn, std::string_view node_id, std::string_view refreshed);
bool refresh_share_file(db::DbConnection& conn, std::string_view node_id, std::string_view refreshed);
bool refresh_share_folder(db::DbConnection& conn, std::string_view node_id, std::string_view refreshed);

// Whole seconds (truncated toward zero) from an RFC 3339 stamp to `now`; none when it does not
// parse. The delete pre-flag (the year 1) parses.
std::optional<std::int64_t> whole_seconds_since(std::string_view stamp, db::WallTime now);

// Compact JSON with keys in ascending order; none when the value has no valid UTF-8 form.
std::optional<std::string> compact_sorted_json(const std::optional<json::Json>& value);

}  // namespace quilta::sync
