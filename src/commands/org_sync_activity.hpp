// get_org_sync_activity: an organisation's (or "Shared with me"'s) newest file-history entries of
// the last 7 days, filtered by tab, as many as the page asks for and whether there are more, each
// with its container's name, a display name from the change record and whether the node can still
// be revealed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/file_history.hpp"
#include "ipc/records.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc { class Dispatcher; }
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::string_view kSharedWithMeId = "shared-with-me";
inline constexpr std::string_view kSharedWithMeName = "Shared with me";
inline constexpr std::chrono::seconds kSyncActivityWindow{604'800};

// Per-call caches: each container name and each live-row answer is read once.
struct SyncActivityCaches {
    std::unordered_map<std::string, std::string> workspace_names, share_names;
    std::unordered_map<std::string, bool> live_files, live_folders;
};

// The newest `limit` rows of the given containers created at or after `cutoff` with one of
// `change_types`; no statement runs when both id lists are empty.
Result<std::vector<db::FileHistoryEntry>> load_org_history(db::DbConnection& conn, std::string_view cutoff,
                                                           std::span<const std::string> workspace_ids,
                                                           std::span<const std::string> share_ids,
                                                           std::span<const std::int32_t> change_types, std::int64_t limit);
// The same for every share of no organisation.
Result<std::vector<db::FileHistoryEntry>> load_shared_with_me_history(db::DbConnection& conn, std::string_view cutoff,
                                                                      std::span<const std::int32_t> change_types,
                                                                      std::int64_t limit);

// Whether a live workspace or share row of the node exists; a failed read counts as none.
bool live_node_row_exists(db::DbConnection& conn, std::string_view local_id, bool is_file);

ipc::OrgSyncActivityEntry build_org_sync_activity_entry(const db::FileHistoryEntry& row, db::DbConnection& conn,
                                                        SyncActivityCaches& caches);

// Synchronous, and as slow as the week's history is long: the command runs it on the blocking pool.
Result<ipc::OrgSyncActivityResponse> get_org_sync_activity(const state::AppState& app, const std::string& org_id,
                                                           const std::string& tab, std::uint32_t limit);

void register_org_sync_activity_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
