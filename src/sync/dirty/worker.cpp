/*
 * Turns due dirty marks into debounced sync tasks and carries out the single-folder sync a folder
 * mark asks for. run_dirty_worker loops over waiting, collecting finished tasks, expiring activity
 * signals and taking due marks; a mark it takes runs detached through run_in_group, which reports
 * back through a mutex-guarded TaskGroup and two wake signals. The DirtyJobOutcome of a finished
 * task goes back to the marks for a follow-up. On the folder path the pending set is loaded first,
 * then the folder is listed and stored, and the same pending set goes on to the sweep and the
 * confirmation.
 */
#include "sync/dirty/worker.hpp"

#include <deque>
#include <mutex>
#include <set>
#include <variant>

#include "base/log.hpp"
#include "db/helpers/db_time.hpp"
#include "sync/api.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/mod.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::dirty::worker");


// `conn` is held by reference across the awaited listing, so the caller keeps it alive until the
// task ends. An empty `pending` in the outcome means nothing was listed; with `listed` false the
// caller must not sweep, because the stored rows do not reflect a complete listing.
rt::Task<FolderOutcome> sync_container_folder(SyncApp app, db::DbConnection& conn, LongPollTarget c, std::string folder_id) {
    const bool share = c.is_share();
    const std::string id_field = share ? "share_id" : "workspace_id";
    logger.debug(share ? "Starting single-folder sync for share" : "Starting single-folder sync for workspace",
                 {{id_field, c.id}, {"server_folder_id", folder_id}});
    FolderOutcome out;
    auto pending = mutations::load_pending_set(conn, share ? "share" : "workspace", c.id);
    if (!pending) {
        // Listing without the pending set would undo queued changes it cannot see.
        logger.warn("Failed to load pending mutation jobs; skipping single-folder sync",
                    {{id_field, c.id}, {"server_folder_id", folder_id}, {"error", pending.error().message}});
        co_return out;
    }
    out.pending.emplace(std::move(*pending));

    stored::PlaceholderOpSink sink;
    storage::ListingBreaker breaker;
    auto listing = list_folder_with_auth_retry(*app.state, container_ref(c), folder_id, breaker);
    ListingResult result = co_await std::move(listing);
    if (result) {
        // Top-level children are stored under the container's own id: folder "root" of container
        // "w1" gives parent "w1", while folder "f7" stays "f7".
        const std::string parent = folder_id == "root" ? c.id : folder_id;
        const std::string refreshed = db::rfc3339(app.state->clock().wall_now());
        const auto& s = *app.services;
        const auto& persist_files = share ? s.persist_share_files : s.persist_workspace_files;
        const auto& persist_folders = share ? s.persist_share_folders : s.persist_workspace_folders;
        bool stored = false;
        // Without both persist services nothing is stored and `stored` stays false, so the folder
        // counts as not listed even though the listing arrived.
        if (persist_files && persist_folders) {
            auto& pending_set = *out.pending;
            const PersistFilesStep files = [&] { return persist_files(conn, c.id, parent, refreshed, result->files, pending_set); };
            const PersistFoldersStep folders = [&] {
                return persist_folders(conn, c.id, parent, refreshed, result->folders, pending_set);
            };
            auto files_stored = share ? emit_share_file_diffs(conn, c.id, files, sink) : emit_workspace_file_diffs(conn, c.id, files, sink);
            // The folder batch runs even when the file batch failed; `listed` needs both.
            auto folders_stored =
                share ? emit_share_folder_diffs(conn, c.id, folders, sink) : emit_workspace_folder_diffs(conn, c.id, folders, sink);
            for (const auto* r : {&files_stored, &folders_stored})
                if (!*r)
                    logger.warn("Single-folder sync could not store the listed batch",
                                {{id_field, c.id}, {"server_folder_id", folder_id}, {"error", r->error().message}});
            stored = files_stored && folders_stored;
        }
        out.listed = stored;
    } else {
        const auto& error = result.error();
        // A billing error is handed to the caller without a log line, because
        // run_targeted_folder_sync records it on the container's state. The other kinds are logged
        // and leave `listed` false.
        if (const auto* billing = std::get_if<api::BillingError>(&error.value)) {
            out.billing_error = *billing;
        } else if (std::holds_alternative<storage::FolderListError::Api>(error.value)) {
            logger.warn(share ? "Share single-folder sync: API error" : "Workspace single-folder sync: API error",
                        {{id_field, c.id}, {"server_folder_id", folder_id}, {"error", error.text()}});
        } else if (std::holds_alternative<storage::FolderListError::Other>(error.value)) {
            logger.warn(share ? "Share single-folder sync: request failed" : "Workspace single-folder sync: request failed",
                        {{id_field, c.id}, {"server_folder_id", folder_id}, {"error", error.text()}});
        }
    }
    // The sink is drained after a half-stored listing too, so operations pushed by the batch that
    // succeeded still reach the caller.
    out.ops = stored::drain_placeholder_op_sink(sink);
    co_return out;
}

// One finished debounced task as the worker collects it.
struct Finished {
    std::string container_id;
    std::optional<DirtyJobOutcome> outcome;  // none: the task threw
    std::string error;
};

// Shared by the worker and its tasks through a shared_ptr, since a detached task can still be
// ending after run_dirty_worker has returned.
struct TaskGroup {
    std::mutex mutex;
    std::deque<Finished> done;  // guarded by mutex
    rt::WakeSignal finished;    // ends the busy pause
};

// Leaves one Finished record per job unless cancellation wins the race. A thrown exception becomes
// a record without an outcome, because the worker needs the container id either way to free the
// slot.
rt::Task<void> run_in_group(DebouncedTask fn, SyncApp app, DirtyJob job, rt::CancellationToken cancel, std::shared_ptr<TaskGroup> group,
                            std::shared_ptr<DirtyMarks> marks) {
    Finished finished{job.target.container.id, std::nullopt, {}};
    try {
        auto run = fn(std::move(app), std::move(job));
        auto outcome = co_await rt::race(cancel, std::move(run));
        if (!outcome) co_return;  // the worker ended: the job is dropped
        finished.outcome = std::move(*outcome);
    } catch (const std::exception& e) {
        finished.error = e.what();
    } catch (...) {
        finished.error = "unknown error";
    }
    {
        std::lock_guard lock(group->mutex);
        group->done.push_back(std::move(finished));
    }
    // Two signals, because the worker sleeps in two places: `finished` ends its busy pause and the
    // marks' wake ends its main wait. The record is queued before both, so a woken worker finds
    // it.
    group->finished.notify();
    marks->wake().notify();
}

}  // namespace

storage::ContainerRef container_ref(const LongPollTarget& key) {
    return key.is_share() ? storage::ContainerRef::share(key.id) : storage::ContainerRef::workspace(key.id);
}

state::ContainerKey container_state_key(const LongPollTarget& key) {
    return key.is_share() ? state::ContainerKey::share(key.id) : state::ContainerKey::workspace(key.id);
}

rt::Task<FolderOutcome> sync_workspace_folder(SyncApp app, db::DbConnection& conn, std::string workspace_id, std::string folder_id) {
    return sync_container_folder(std::move(app), conn, state::workspace_key(std::move(workspace_id)), std::move(folder_id));
}

rt::Task<FolderOutcome> sync_share_folder(SyncApp app, db::DbConnection& conn, std::string share_id, std::string folder_id) {
    return sync_container_folder(std::move(app), conn, state::share_key(std::move(share_id)), std::move(folder_id));
}

// The gates return without recording a fault or sending a notice. Past them, the sync-complete
// event and the change notice go out even when the listing failed.
rt::Task<void> run_targeted_folder_sync(SyncApp app, LongPollTarget container, std::string folder_id) {
    auto& st = *app.state;
    const auto& s = *app.services;
    const bool share = container.is_share();
    const log::Fields where{{"container_id", container.id}, {"server_folder_id", folder_id}};
    if (!st.get_auth_session()) {
        logger.warn("Not logged in; skipping targeted folder sync");
        co_return;
    }
    if (st.cadence.is_in_walk_set(container.id)) {
        logger.debug("Skipping targeted folder sync \u2014 the full cycle is walking this container", where);
        co_return;
    }
    const bool allowed = share ? st.container_state.is_share_sync_allowed(container.id)
                               : st.container_state.is_workspace_sync_allowed(container.id);
    if (!allowed) {
        logger.debug("Skipping targeted folder sync \u2014 container state blocked", where);
        co_return;
    }
    auto conn = st.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection for targeted folder sync");
        co_return;
    }
    if (!is_followed_container(*conn, container)) {
        logger.info("Skipping targeted folder sync \u2014 not a joined workspace or an external share", where);
        co_return;
    }
    // Read before the listing, while the stored rows get a time read after it. With a walk started
    // at 10:00:00 and rows stored as refreshed at 10:00:02, the children just listed do not look
    // older than the walk.
    const std::string walk_started = db::rfc3339(st.clock().wall_now());
    auto run = share ? sync_share_folder(app, *conn, container.id, folder_id) : sync_workspace_folder(app, *conn, container.id, folder_id);
    FolderOutcome out = co_await std::move(run);

    const auto key = container_state_key(container);
    // Three cases: a billing error is recorded, a stored listing clears an earlier one, and other
    // failures leave the record as it was because they say nothing about billing.
    if (out.billing_error) st.container_state.set_container_billing_error(key, out.billing_error);
    else if (out.listed) st.container_state.set_container_billing_error(key, std::nullopt);

    if (out.listed) {
        const std::string parent = folder_id == "root" ? container.id : folder_id;
        if (const auto& sweep = share ? s.sweep_share_folder_scoped : s.sweep_workspace_folder_scoped) {
            // `listed` is set only after the pending set was loaded, so `out.pending` holds a
            // value here.
            auto swept = sweep(st, *conn, container.id, parent, walk_started, *out.pending, out.ops);
            co_await std::move(swept);
        }
    } else {
        // Reached alike for a billing error, a failed listing, a batch that was not stored and a
        // pending set that did not load.
        st.cadence.record_fast_path_fault(std::string(kTargetedFolderFault));
    }
    // One folder is no whole walk: with a clean walk two folder syncs would retire a delete the
    // service still lists elsewhere.
    if (out.pending) mutations::confirm_pending_jobs(*out.pending, *conn, walk_started, false);
    if (s.emit) s.emit(kSyncComplete);
    if (s.notify_filesystem_changed) {
        auto applied = s.notify_filesystem_changed(st, std::move(out.ops));
        co_await std::move(applied);
    }
    logger.info("Targeted folder sync completed",
                {{"container_id", container.id}, {"label", share ? "share" : "workspace"}, {"server_folder_id", folder_id}});
}

// `c` refers into `job`, so the job is moved into the outcome only at the end.
rt::Task<DirtyJobOutcome> run_debounced_container_sync(SyncApp app, DirtyJob job) {
    auto& clock = app.state->clock();
    const auto start = clock.now();
    const auto& c = job.target.container;
    if (job.target.kind == DirtyTarget::Kind::Container) {
        logger.info("Debounced container sync firing", {{"container", state::container_debug(c)}});
        job.full_sync = true;
        if (const auto& targeted = app.services->run_targeted_sync) {
            auto run = targeted(app, container_ref(c));
            co_await std::move(run);
        }
    } else {
        logger.info("Debounced folder sync firing", {{"container", state::container_debug(c)}, {"folder_id", job.target.folder_id}});
        auto run = run_targeted_folder_sync(app, c, job.target.folder_id);
        co_await std::move(run);
    }
    const auto end = clock.now();
    // The run time travels back with the job. A clock that did not advance gives zero, not a
    // negative span: start 100 s and end 130 s give 30 s, end 99 s gives 0.
    job.last_run = end > start ? end - start : rt::Clock::Duration::zero();
    co_return DirtyJobOutcome{std::move(job), end};
}

// `tasks` and `in_flight` are touched only by this coroutine and need no lock; the tasks report
// through `group`. Each pass collects finished tasks before it takes new marks, so freed slots and
// containers already count in that pass.
rt::Task<void> run_dirty_worker(SyncApp app, std::shared_ptr<DirtyMarks> marks, rt::CancellationToken cancel, DebouncedTask task) {
    logger.debug("Dirty sync worker started");
    auto& st = *app.state;
    auto& clock = st.clock();
    const auto& cfg = *app.fast_path;
    const rt::Clock::Duration quiet = cfg.quiet, max_delay = cfg.max_delay, window = cfg.activity_signal_window;
    rt::Executor ex = app.executor;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    auto group = std::make_shared<TaskGroup>();
    std::size_t tasks = 0;  // spawned and not yet collected
    std::set<std::string> in_flight;

    for (;;) {
        if (cancel.is_cancelled()) {
            logger.debug("Dirty sync worker cancelled");
            co_return;
        }
        const auto now = clock.now();
        const rt::Clock::Duration limit = marks->next_dirty_deadline(now, quiet, max_delay, window).value_or(cfg.idle_wait);
        bool ended = false;
        {
            std::lock_guard lock(group->mutex);
            ended = !group->done.empty();
        }
        if (!ended) {
            // A finished task also signals the marks' wake, so one wait covers all three events.
            auto woken = marks->wake().wait(cancel);
            auto waited = rt::with_timeout(clock, limit, std::move(woken));
            const std::optional<bool> reason = co_await std::move(waited);
            // No value means the time limit passed, which is as good a reason to go on as a wake;
            // false means the wait itself was cancelled.
            if ((reason && !*reason) || cancel.is_cancelled()) {
                logger.debug("Dirty sync worker cancelled");
                co_return;
            }
        }

        std::deque<Finished> done;
        {
            std::lock_guard lock(group->mutex);
            done.swap(group->done);
            (void)group->finished.try_wait();  // collected here; a later end notifies again
        }
        for (auto& f : done) {
            --tasks;
            // Freed on any ending: a container left busy would wait for the next full cycle.
            in_flight.erase(f.container_id);
            if (f.outcome) {
                // Only a job that came back can be rescheduled. A task that threw has lost its
                // job, so it leaves a warning and a cadence fault instead.
                marks->schedule_follow_up(*f.outcome);
            } else {
                logger.warn("Debounced sync task did not complete", {{"error", f.error}});
                st.cadence.record_fast_path_fault(std::string(kDebouncedTaskFault));
            }
        }

        // The clock is read afresh because `now` was taken before a wait that may have lasted the
        // whole limit.
        const auto expired = marks->expire_activity_signals(clock.now(), window);
        if (!expired.empty())
            logger.info("Activity signals went unexplained by the events poll \u2014 falling back to full container re-list",
                        {{"containers", state::containers_debug(expired)},
                         {"window_secs", std::chrono::duration_cast<std::chrono::seconds>(window).count()}});

        // A copy, because the containers of a running cycle's walk are merged in: put into
        // `in_flight`, their ids would stay there, as only a finished task erases one.
        std::set<std::string> busy = in_flight;
        std::size_t cap = cfg.concurrency;
        if (st.cadence.sync_running.load()) {
            busy.merge(st.cadence.walk_set_snapshot());
            cap = cfg.concurrency_during_cycle;
        }
        // The cap can drop below the number of running tasks when a cycle starts, and the unsigned
        // subtraction would then wrap round. With 3 tasks running, a cap of 4 leaves 1 free slot
        // and a cap of 2 leaves 0.
        const std::size_t free = cap > tasks ? cap - tasks : 0;
        auto jobs = marks->take_due_marks(clock.now(), quiet, max_delay, busy, free);
        for (auto& job : jobs) {
            in_flight.insert(job.target.container.id);
            ++tasks;
            rt::spawn_detached(ex, run_in_group(task, app, std::move(job), cancel, group, marks), "debounced_container_sync");
        }
        // When nothing could start though a mark is due, the main wait would get a limit of zero
        // and the loop would spin, hence the pause below.
        if (jobs.empty()) {
            const auto again = marks->next_dirty_deadline(clock.now(), quiet, max_delay, window);
            if (again && *again == rt::Clock::Duration::zero()) {
                // A due mark waits for a slot or its container: a finished task frees both, so
                // it ends the pause. Listings take milliseconds, a full pause per few of them
                // would drain one container's marks at a listing or two a second.
                bool collected = false;
                {
                    std::lock_guard lock(group->mutex);
                    collected = !group->done.empty();
                }
                // A task may have finished since the batch was collected above; its record is
                // taken up at once, without the pause.
                if (!collected) {
                    auto finished = group->finished.wait(cancel);
                    auto pause = rt::with_timeout(clock, cfg.busy_backoff, std::move(finished));
                    const std::optional<bool> reason = co_await std::move(pause);
                    if ((reason && !*reason) || cancel.is_cancelled()) co_return;
                }
            }
        }
    }
}

}  // namespace quilta::sync
