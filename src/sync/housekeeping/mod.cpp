/*
 * Repairs or deletes aged rows in the per-user database and ends by folding the write-ahead log
 * into the main file. run_housekeeping moves the work to the blocking pool and takes a connection
 * there, and run_housekeeping_steps fixes the order: stale downloads are failed before old history
 * is pruned, and the checkpoint comes last so that it carries over the writes of the steps before
 * it. The functions defined here turn statement errors into log lines or zero counts, so a later
 * step still runs.
 */
#include "sync/housekeeping/mod.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "db/helpers/settings.hpp"
#include "db/sql.hpp"
#include "mutations/temp_id.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "upload/retention.hpp"

namespace quilta::sync {

namespace {

const log::Logger logger("quilta_desktop_lib::housekeeping");

// `busy` is non-zero when the checkpoint was blocked; `log` counts the pages in the write-ahead
// log, `checkpointed` those of them moved into the database.
struct WalCheckpointRow {
    std::int32_t busy = 0, log = 0, checkpointed = 0;
};

// `condition` is pasted in as SQL, so it must be fixed text with exactly one placeholder: values
// are bound by position, and the cutoff comes third.
std::int64_t fail_downloads(db::DbConnection& conn, const char* condition, const std::string& message,
                            const std::string& now, const std::string& cutoff) {
    auto changed = db::exec_changes(conn,
                                    std::string("UPDATE transfer_history SET status = 'failed', error_message = ?, "
                                                "updated_at = ? WHERE direction = 'download' AND "
                                                "status = 'in_progress' AND ") +
                                        condition,
                                    {message, now, cutoff});
    return changed.value_or(0);
}

}  // namespace

std::int64_t fail_stale_downloads(db::DbConnection& conn, db::WallTime now) {
    const std::string stamp = db::micros_z(now);
    const std::string cutoff = db::micros_z(now - std::chrono::minutes(STALE_DOWNLOAD_MINUTES));
    // The two conditions cannot match the same row, since in SQL a NULL progress_at is not less
    // than anything, so no download is counted twice. With now at 12:00 the cutoff is 11:30: a
    // download created at 11:20 without progress is failed, one created at 10:00 with progress at
    // 11:45 stays.
    const std::int64_t count =
        fail_downloads(conn, "progress_at IS NULL AND created_at < ?",
                       fmt::format("Marked failed: no data received in {} minutes", STALE_DOWNLOAD_MINUTES), stamp, cutoff) +
        fail_downloads(conn, "progress_at < ?",
                       fmt::format("Marked failed: transfer stalled, no data received for {} minutes", STALE_DOWNLOAD_MINUTES),
                       stamp, cutoff);
    if (count > 0) logger.info("Marked interrupted download(s) as failed", {{"count", count}});
    return count;
}

void prune_failed_mutation_jobs(db::DbConnection& conn, db::WallTime now) {
    // The limit is 7 days since the job's last update, not since its creation.
    const std::string cutoff = db::rfc3339(now - std::chrono::seconds(FAILED_MUTATION_JOB_RETENTION_SECS));
    auto pruned = db::exec_changes(conn, "DELETE FROM mutation_jobs WHERE status_category = 'failed' AND updated_at < ?",
                                   {cutoff});
    if (!pruned) logger.warn("Failed to prune failed mutation jobs", {{"error", pruned.error().message}});
    else if (*pruned > 0) logger.info("Pruned failed mutation job(s)", {{"count", *pruned}});
}

void prune_expired_tombstones(db::DbConnection& conn, db::WallTime now) {
    auto pruned = db::prune_expired_node_tombstones(conn, now);
    if (!pruned) logger.warn("Failed to prune expired delete tombstones", {{"error", pruned.error().message}});
    else if (*pruned > 0) logger.debug("Pruned expired delete tombstone(s)", {{"count", *pruned}});
}

void prune_old_transfer_history(db::DbConnection& conn, db::WallTime now) {
    // Age runs from creation whatever the status, so a download that fail_stale_downloads has just
    // failed goes in the same run if it was created over 48 hours ago.
    const std::string cutoff = db::micros_z(now - std::chrono::seconds(TRANSFER_HISTORY_RETENTION_SECS));
    auto pruned = db::exec_changes(conn, "DELETE FROM transfer_history WHERE created_at < ?", {cutoff});
    if (!pruned) logger.warn("Failed to prune old transfer history", {{"error", pruned.error().message}});
    else if (*pruned > 0) logger.info("Pruned old transfer history row(s)", {{"count", *pruned}});
}

void checkpoint_wal(db::DbConnection& conn) {
    auto row = db::db_try([&]() -> std::optional<WalCheckpointRow> {
        SQLite::Statement q(conn.db(), "PRAGMA wal_checkpoint(TRUNCATE)");
        if (!q.executeStep()) return std::nullopt;
        return WalCheckpointRow{q.getColumn("busy").getInt(), q.getColumn("log").getInt(),
                                q.getColumn("checkpointed").getInt()};
    });
    if (!row) {
        logger.warn("WAL checkpoint failed", {{"error", row.error().message}});
        return;
    }
    // With 500 pages in the log and 320 checkpointed, a blocked run leaves 180 pages for a later
    // one.
    if (*row && (*row)->busy != 0)
        logger.warn("WAL checkpoint blocked \u2014 the WAL was not truncated",
                    {{"wal_pages", (*row)->log}, {"checkpointed", (*row)->checkpointed}});
}

void run_housekeeping_steps(db::DbConnection& conn, const rt::Clock& clock) {
    fail_stale_downloads(conn, clock.wall_now());
    // The merge first: a temporary folder with a finalized twin joins it instead of being purged.
    mutations::reconcile_orphaned_temp_folders(conn);
    mutations::purge_orphaned_temp_folders(conn, clock.wall_now());
    mutations::purge_orphaned_temp_files(conn);
    upload::reap_missing_staged_copies(conn, clock.wall_now());
    // Before the first complete sync the container tables are not yet a full picture.
    if (db::load_setting_value(conn, db::kInitialSyncCompleteKey).has_value())
        upload::reap_missing_destinations(conn, clock.wall_now());
    upload::check_staged_disk_usage(conn);
    prune_failed_mutation_jobs(conn, clock.wall_now());
    prune_expired_tombstones(conn, clock.wall_now());
    prune_old_transfer_history(conn, clock.wall_now());
    checkpoint_wal(conn);
}

rt::Task<void> run_housekeeping(std::shared_ptr<state::AppState> state) {
    // The pool's check-out, busy waits and the checkpoint block: none of them holds a runtime worker.
    auto run = [state] {
        // The closure holds its own shared pointer, so the state outlives the steps even if the
        // caller lets go of it.
        auto conn = state->get_db_connection();
        if (!conn) return;
        run_housekeeping_steps(*conn, state->clock());
    };
    co_await rt::run_blocking(std::move(run));
}

}  // namespace quilta::sync
