// The key-value settings table of the user's database, and the sync anchor kept in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

inline constexpr std::string_view kSyncAnchorKey = "sync_anchor";
inline constexpr std::string_view kContainerSyncFaultsKey = "container_sync_faults";
inline constexpr std::string_view kInitialSyncCompleteKey = "initial_sync_complete";
inline constexpr std::string_view kDefaultContentPolicyKey = "default_content_policy";
inline constexpr std::string_view kMaxConcurrentDownloadsKey = "max_concurrent_downloads";
inline constexpr std::string_view kAddfileFromRequeueDoneKey = "addfile_from_requeue_done";

// REPLACE INTO settings: the whole row is replaced atomically.
VoidResult store_setting_value(DbConnection& conn, std::string_view key, std::string_view value);
// The value, or nothing when no row exists; a database error also reads as nothing.
std::optional<std::string> load_setting_value(DbConnection& conn, std::string_view key);

// The stored anchor as an unsigned decimal (optional leading '+'); missing or malformed gives 0.
std::uint64_t read_sync_anchor(DbConnection& conn);
// Stores read_sync_anchor() + 1 and returns it. Opens no transaction: run it inside the caller's.
Result<std::uint64_t> bump_sync_anchor(DbConnection& conn);
// Hands out the next sync anchor in an immediate transaction of its own.
Result<std::uint64_t> update_setting_in_transaction(DbConnection& conn);

}  // namespace quilta::db
