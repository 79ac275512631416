// The housekeeping run: every 300 s while a user is logged in, repairs and prunes the dead state
// the other areas leave in the per-user database, one step after another on one connection. No
// step's failure stops the later ones; every outcome is told through the log.
#pragma once

#include <cstdint>
#include <memory>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::sync {

inline constexpr std::int64_t STALE_DOWNLOAD_MINUTES = 30;
inline constexpr std::int64_t FAILED_MUTATION_JOB_RETENTION_SECS = 604'800;
// No reader of the transfer history looks further back than the problem report's 48 hours.
inline constexpr std::int64_t TRANSFER_HISTORY_RETENTION_SECS = 172'800;

// Downloads in progress without data for STALE_DOWNLOAD_MINUTES are failed; the rows changed.
std::int64_t fail_stale_downloads(db::DbConnection& conn, db::WallTime now);
void prune_failed_mutation_jobs(db::DbConnection& conn, db::WallTime now);
void prune_expired_tombstones(db::DbConnection& conn, db::WallTime now);
// Transfer history rows created more than TRANSFER_HISTORY_RETENTION_SECS before `now`.
void prune_old_transfer_history(db::DbConnection& conn, db::WallTime now);
// Moves the write-ahead log into the database and truncates it; warns when readers block that.
void checkpoint_wal(db::DbConnection& conn);

// Every step in order on `conn`, the time read from `clock` where a step needs it.
void run_housekeeping_steps(db::DbConnection& conn, const rt::Clock& clock);

// One run on the blocking pool, on a connection of the state's pool; none (logged out): nothing.
rt::Task<void> run_housekeeping(std::shared_ptr<state::AppState> state);

}  // namespace quilta::sync
