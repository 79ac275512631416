/*
 * Reports and steers sync through flags in AppState's cadence and the tables of the user database.
 * get_sync_status folds connectivity, the pause flag, upload jobs, recent downloads and pending
 * mutations into one badge state. Pause and resume change the same flag, the timer and the stored
 * upload jobs together, then emit an event without data, after which the window has to ask again.
 * cancel_all_uploads deletes rows in one transaction and cleans up files afterwards. The health
 * reports turn a counter or stored rows into wire records.
 */
#include "commands/sync.hpp"

#include <algorithm>
#include <optional>

#include "base/log.hpp"
#include "base/timers.hpp"
#include "commands/checks.hpp"
#include "commands/counts.hpp"
#include "commands/uploads.hpp"
#include "db/helpers/container_sync_health.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/sql.hpp"
#include "db/transaction.hpp"
#include "ipc/dispatcher.hpp"
#include "mutations/temp_id.hpp"
#include "state/app_state.hpp"
#include "stored/notify.hpp"
#include "upload/scheduler.hpp"
#include "upload/state.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::sync");

enum class Phase { None, Processing, Uploading };

// Classifies a job by the step it is in. Retrying and Paused carry the state to go back to, so the
// function calls itself on resume_from, which must not be null: a Retrying job that resumes from
// Uploading counts as Uploading, one that resumes from Hashing as Processing.
Phase upload_phase(const upload::UploadState& state) {
    using S = upload::UploadState;
    return std::visit(
        [](const auto& v) -> Phase {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, S::Pending> || std::is_same_v<T, S::Hashing> || std::is_same_v<T, S::CreatingSession>)
                return Phase::Processing;
            else if constexpr (std::is_same_v<T, S::Uploading> || std::is_same_v<T, S::Finishing>)
                return Phase::Uploading;
            else if constexpr (std::is_same_v<T, S::Retrying> || std::is_same_v<T, S::Paused>)
                return upload_phase(*v.resume_from);
            else
                return Phase::None;
        },
        state.value);
}

// A single-value count; 0 when the statement fails.
std::int64_t count_or_zero(db::DbConnection& conn, const std::string& sql, const std::vector<std::string>& binds) {
    // The binds fill the placeholders from index 1 in vector order, so their number and order must
    // match the SQL. A caller can't tell a failed query from a true count of 0.
    auto n = db::db_try([&] {
        auto s = conn.prepare(sql);
        db::bind_texts(*s, 1, binds);
        return s->executeStep() ? s->getColumn(0).getInt64() : std::int64_t{0};
    });
    return n ? *n : 0;
}

struct JobRow {
    std::int32_t id;
    std::string state_json;
};

// Bound as a block to the four placeholders of `unfinished` in cancel_all_uploads; a category
// added here needs a placeholder there.
const std::vector<std::string> kUnfinishedUploadCategories{"active", "retrying", "paused", "failed"};

}  // namespace

void emit_sync_status_changed(ipc::AppHandle& shell) { shell.emit(kSyncStatusChangedEvent, nullptr); }

VoidResult start_sync_timer(state::AppState& app, const SyncControl& control) {
    if (!control.sync_task) return {};
    return base::start_timer(app.timers(), control.executor, control.clock, base::TimerKind::SyncTimer,
                             control.sync_interval_secs, true, control.sync_task);
}

std::int64_t count_recent_completed_downloads(db::DbConnection& conn, rt::Clock::Wall now, std::chrono::seconds window) {
    // The cutoff is cut to whole seconds, which can widen the window by less than a second: at
    // 12:10:00.7 a window of 600 seconds begins at 12:00:00. It is bound as text, so updated_at
    // must be stored in the form db::micros_z writes for the comparison to follow time.
    const auto cutoff = db::micros_z(std::chrono::time_point_cast<std::chrono::seconds>(now) - window);
    return count_or_zero(conn,
                         "SELECT COUNT(*) FROM transfer_history WHERE (direction = ? AND status = ?) AND updated_at >= ?",
                         {"download", "completed", cutoff});
}

rt::Task<Result<ipc::SyncStatusState>> get_sync_status(std::shared_ptr<state::AppState> app) {
    using Status = ipc::SyncStatusState;
    // Offline is tested first, so a paused program without a connection reports Offline; neither
    // answer touches the database.
    if (!app->connectivity->online.load()) co_return Status{Status::Offline{}};
    if (app->cadence.sync_paused_by_user.load()) co_return Status{Status::Paused{}};

    Status::Syncing s;
    if (auto conn = app->get_db_connection()) {
        auto rows = db::lookup_rows(*conn, "SELECT id, state_json FROM upload_jobs WHERE status_category = ? OR status_category = ?",
                                    {"active", "retrying"}, [](SQLite::Statement& st) {
                                        db::RowReader r(st);
                                        auto id = r.i32();
                                        return JobRow{id, r.text()};
                                    });
        std::vector<std::string> uploading;
        const std::size_t loaded = rows ? rows->size() : 0;
        if (rows) {
            for (const auto& row : *rows) {
                auto state = upload::parse_upload_state(row.state_json);
                if (state && upload_phase(*state) == Phase::Uploading) uploading.push_back(std::to_string(row.id));
            }
        }
        s.uploading_count = static_cast<std::int64_t>(uploading.size());
        // Whatever was loaded and isn't Uploading counts as processing, including a row whose
        // state can't be parsed: 5 rows with 2 in Uploading give 3, and the two counts add up to
        // the rows loaded.
        s.processing_count = static_cast<std::int64_t>(loaded) - s.uploading_count;
        if (!uploading.empty()) {
            const auto in = db::in_condition("job_id", uploading.size());
            s.total_chunks = count_or_zero(*conn, "SELECT COUNT(*) FROM upload_chunks WHERE " + in, uploading);
            auto binds = uploading;
            // The state placeholder follows the id list in the SQL, so its value must come last in
            // the binds.
            binds.emplace_back("done");
            s.completed_chunks = count_or_zero(*conn, "SELECT COUNT(*) FROM upload_chunks WHERE " + in + " AND state = ?", binds);
        }
        const auto now = app->clock().wall_now();
        s.recently_downloaded = count_recent_completed_downloads(*conn, now, kRecentDownloadWindow);
        // Two windows over one `now`: a download completed five minutes ago is inside the 600
        // seconds of recently_downloaded but outside the 120 that mark downloading as active.
        s.downloading_active = count_recent_completed_downloads(*conn, now, kDownloadActiveWindow) > 0;
        // A change held while the service was out of reach is still pending: the user sees it counted.
        auto pending = db::db_try([&] {
            auto st = conn->prepare(
                "SELECT COUNT(*) FROM mutation_jobs WHERE status_category = ? OR status_category = ? OR status_category = ?");
            st->bind(1, "active");
            st->bind(2, "retrying");
            st->bind(3, "paused");
            st->executeStep();
            return st->getColumn(0).getInt64();
        });
        if (pending) {
            s.pending_mutations = *pending;
        } else {
            logger.warn("get_sync_status: mutation queue count failed", {{"error", pending.error().message}});
        }
    }
    // recently_downloaded isn't part of this test: with nothing else going on, a download from
    // five minutes ago leaves the badge at Connected, and the counts gathered above are dropped.
    const bool busy = s.downloading_active || s.pending_mutations > 0 || app->cadence.sync_running.load() ||
                      s.processing_count + s.uploading_count > 0;
    if (!busy) co_return Status{Status::Connected{}};
    co_return Status{s};
}

Result<std::string> trigger_sync(state::AppState& app, const SyncControl& control) {
    if (app.cadence.sync_running.load()) return fail(std::string(kSyncAlreadyInProgress));
    if (!app.get_auth_session()) return fail(std::string(kNotLoggedIn));
    // The sync task skips while paused: answering "Sync started" would promise a run that never comes.
    if (app.cadence.sync_paused_by_user.load()) return fail(std::string(kSyncIsPaused));
    // Recorded before the task starts: its cadence gate would otherwise defer the walk.
    app.cadence.request_full_walk(std::string(kUserSyncReason));
    if (control.sync_task) rt::spawn_detached(control.executor, control.sync_task(), "sync_task");
    return std::string(kSyncStarted);
}

void pause_sync(state::AppState& app, ipc::AppHandle& shell) {
    // The flag goes first: a sync task that starts while the rest of this function runs already
    // finds it set and skips. A failure to pause the stored uploads is logged, and the pause still
    // holds for the sync task.
    app.cadence.sync_paused_by_user.store(true);
    app.cancel_timer(base::TimerKind::SyncTimer);
    if (auto conn = app.get_db_connection()) {
        if (auto paused = db::pause_active_upload_jobs(*conn, app.clock().wall_now()); !paused)
            logger.warn("Failed to pause active uploads", {{"error", paused.error().message}});
    }
    emit_sync_status_changed(shell);
}

void resume_sync(state::AppState& app, const SyncControl& control, ipc::AppHandle& shell) {
    // Cleared before the timer starts, because the timer runs the sync task at once and the task
    // skips while the flag is set.
    app.cadence.sync_paused_by_user.store(false);
    if (auto started = start_sync_timer(app, control); !started)
        logger.warn("Failed to restart sync timer on resume", {{"error", started.error().message}});
    // Continue releases the uploads Pause held back.
    if (auto conn = app.get_db_connection()) {
        if (auto resumed = upload::resume_paused_upload_jobs(*conn, app.clock().wall_now()); !resumed)
            logger.warn("Failed to resume paused uploads", {{"error", resumed.error().message}});
    }
    // Woken after the rows are released, so the processor can find them when it looks.
    app.wake_upload_processor();
    emit_sync_status_changed(shell);
}

Result<std::uint32_t> cancel_all_uploads(state::AppState& app, ipc::AppHandle& shell) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    // By category, not by id: one bound value per job would stop at the engine's variable limit.
    // A job whose placement has begun may be placed already: it is past cancelling and is left
    // to end (the pipeline records the placement in the same statement that checks the row).
    const std::string unfinished = "(status_category = ? OR status_category = ? OR status_category = ? OR status_category = ?)";
    // Needs no bound value of its own, so the same four binds serve the three statements below. A
    // failed job stays deletable even with a placement row, while an active, retrying or paused
    // one with such a row is kept.
    const std::string placing = "status_category != 'failed' AND id IN (SELECT job_id FROM upload_placements)";
    const std::string where = unfinished + " AND NOT (" + placing + ")";
    struct Removed {
        std::vector<db::UploadJob> jobs;
        std::int64_t deleted = 0;
        std::int64_t kept = 0;
    };
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change a row between counting, loading and deleting: the jobs whose files are removed later
    // are the ones deleted here.
    auto removed = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> Result<Removed> {
        return db::db_try([&] {
            Removed out;
            auto kept = c.prepare("SELECT COUNT(*) FROM upload_jobs WHERE " + unfinished + " AND " + placing);
            db::bind_texts(*kept, 1, kUnfinishedUploadCategories);
            if (kept->executeStep()) out.kept = kept->getColumn(0).getInt64();
            auto load = c.prepare(std::string("SELECT ") + db::kUploadJobColumns + " FROM upload_jobs WHERE " + where);
            db::bind_texts(*load, 1, kUnfinishedUploadCategories);
            out.jobs = db::collect_rows<db::UploadJob>(*load, db::read_upload_job_row);
            auto del = c.prepare("DELETE FROM upload_jobs WHERE " + where);
            db::bind_texts(*del, 1, kUnfinishedUploadCategories);
            out.deleted = del->exec();
            return out;
        });
    });
    if (!removed) return tl::unexpected(removed.error());
    // Files go after the transaction has succeeded; if it fails, the function has already returned
    // and no staged copy is removed.
    for (const auto& job : removed->jobs) remove_staged_copy(job.temp_file_path);
    mutations::purge_orphaned_temp_files(*conn);
    stored::notify_filesystem_changed(app, stored::FilesystemChange{stored::FilesystemChange::FullResync{}});
    emit_sync_status_changed(shell);
    // Kept jobs aren't part of the answer: of 7 unfinished jobs with 2 already being placed, the
    // caller gets 5 and the log notes the 2.
    const auto count = saturate_u32(removed->deleted);
    if (removed->kept > 0) logger.info("Uploads already being placed were not cancelled", {{"count", removed->kept}});
    logger.info("Cancelled all uploads", {{"count", count}});
    return count;
}

ipc::FastPathHealth get_fast_path_health(const state::AppState& app) {
    const auto stalled = app.cadence.stalled_polls.load();
    // With the threshold of 3, two stalled polls still count as healthy and the third gives
    // Degraded with the number 3. The counter is read once, so that test and answer agree.
    if (stalled < kStalledPollsDegraded) return {ipc::FastPathHealth::Healthy{}};
    return {ipc::FastPathHealth::Degraded{stalled}};
}

std::vector<ipc::ContainerSyncFault> get_container_sync_faults(const state::AppState& app) {
    auto conn = app.get_db_connection();
    // No open database gives the same empty list as no faults, whereas get_stuck_sweep_vetoes
    // answers with an error.
    if (!conn) return {};
    auto stored = db::load_container_sync_faults(*conn);
    // Oldest first; the stable sort keeps the loaded order for equal times.
    std::stable_sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    std::vector<ipc::ContainerSyncFault> out;
    out.reserve(stored.size());
    for (auto& f : stored) {
        std::vector<ipc::FaultRow> rows;
        for (auto& r : f.rows) rows.push_back({std::move(r.id), std::move(r.name), std::move(r.error)});
        out.push_back({std::move(f.listing), f.ts, f.kept, f.dropped, std::move(rows)});
    }
    return out;
}

Result<std::vector<ipc::StuckSweepVeto>> get_stuck_sweep_vetoes(const state::AppState& app) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    auto rows = db::db_try([&] {
        auto s = conn->prepare(
            "SELECT container_id, node_id, node_name, veto_count, first_vetoed_at, last_vetoed_at FROM sweep_vetoes "
            "WHERE veto_count >= ? ORDER BY veto_count DESC");
        s->bind(1, kStuckVetoMinimum);
        return db::collect_rows<ipc::StuckSweepVeto>(*s, [](SQLite::Statement& st) {
            // RowReader is given no column index: the reads follow the column order of the SELECT
            // and must change with it.
            db::RowReader r(st);
            ipc::StuckSweepVeto v;
            v.container_id = r.text();
            v.node_id = r.text();
            v.node_name = r.text();
            v.veto_count = r.i32();
            v.first_vetoed_at = r.text();
            v.last_vetoed_at = r.text();
            return v;
        });
    });
    // A failed query gives an empty list rather than an error; only the missing connection above
    // is reported.
    if (!rows) return std::vector<ipc::StuckSweepVeto>{};
    return std::move(*rows);
}

void register_sync_commands(ipc::Dispatcher& dispatcher) {
    using App = std::shared_ptr<state::AppState>;
    using Control = std::shared_ptr<SyncControl>;
    dispatcher.handle<ipc::cmd::GetSyncStatus, state::AppState>(
        [](ipc::CallContext, App app) { return get_sync_status(std::move(app)); });
    dispatcher.handle<ipc::cmd::TriggerSync, state::AppState, SyncControl>(
        [](ipc::CallContext, App app, Control control) -> rt::Task<Result<std::string>> {
            co_return trigger_sync(*app, *control);
        });
    // The coroutine lambdas here take the context and the shared pointers by value, so the state
    // they pass on by reference stays alive until the coroutine ends.
    dispatcher.handle<ipc::cmd::PauseSync, state::AppState>([](ipc::CallContext ctx, App app) -> rt::Task<VoidResult> {
        pause_sync(*app, ctx.app);
        co_return VoidResult{};
    });
    dispatcher.handle<ipc::cmd::ResumeSync, state::AppState, SyncControl>(
        [](ipc::CallContext ctx, App app, Control control) -> rt::Task<VoidResult> {
            resume_sync(*app, *control, ctx.app);
            co_return VoidResult{};
        });
    dispatcher.handle<ipc::cmd::CancelAllUploads, state::AppState>(
        [](ipc::CallContext ctx, App app) -> rt::Task<Result<std::uint32_t>> { co_return cancel_all_uploads(*app, ctx.app); });
    dispatcher.handle<ipc::cmd::GetFastPathHealth, state::AppState>(
        [](ipc::CallContext, App app) -> rt::Task<Result<ipc::FastPathHealth>> { co_return get_fast_path_health(*app); });
    dispatcher.handle<ipc::cmd::GetContainerSyncFaults, state::AppState>(
        [](ipc::CallContext, App app) -> rt::Task<Result<std::vector<ipc::ContainerSyncFault>>> {
            co_return get_container_sync_faults(*app);
        });
    dispatcher.handle<ipc::cmd::GetStuckSweepVetoes, state::AppState>(
        [](ipc::CallContext, App app) -> rt::Task<Result<std::vector<ipc::StuckSweepVeto>>> {
            co_return get_stuck_sweep_vetoes(*app);
        });
}

}  // namespace quilta::commands
