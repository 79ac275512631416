// Opening the signed-in user's database: the folder's clean-up of other generations, the pool,
// the write-ahead-log switch and the pending migrations.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

inline constexpr unsigned kDatabaseGeneration = 1;
inline constexpr std::string_view kDatabaseVariant = "";

// "sync_v{}{}.db" filled with the generation and the variant suffix: "sync_v1.db".
std::string database_file_name();

// <app data>/vfs/<user id>/sync_v1.db. The user id comes from the service, so it is refused
// unless it is one safe name component; no path is formed from a refused id.
Result<std::filesystem::path> user_database_path(const std::filesystem::path& app_data_dir, std::string_view user_id);

// Removes legacy files and files of older generations from `dir`; logs every problem, never fails.
// Files of newer generations are kept: they may hold work that a later release has not pushed yet.
void cleanup_database_dir(const std::filesystem::path& dir, std::string_view current_file_name);

// Opens the database at `path` and returns its pool, or "Failed to ..." with the cause.
Result<DbPool> init_database(const std::filesystem::path& path, PoolConfig config = {});

// Whether a user is signed in (and so whether a database is open). The caller passes its own
// view of the login slot; this takes no connection.
inline bool probe_db_connection(const std::function<bool()>& has_auth_session) {
    return has_auth_session && has_auth_session();
}

}  // namespace quilta::db
