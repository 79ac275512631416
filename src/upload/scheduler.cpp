/*
 * Decides which queued upload jobs run and drives each one from step to step until it stops.
 * upload_processor_run waits for a wake-up or the poll, handles loss and return of connectivity,
 * then calls dispatch_upload_batch, which claims jobs and starts a detached upload_job_run for
 * each. The driver rereads the job's row before a step, so the database carries progress between
 * steps and between drivers. The shared claims set ties the parts together: it keeps a job from
 * running twice, bounds concurrency and tells the drain when work has ended. Recovery has to
 * finish before the first dispatch.
 */
#include "upload/scheduler.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "db/sql.hpp"
#include "json/time.hpp"
#include "quilta/api/rate_limit.hpp"
#include "state/app_state.hpp"
#include "upload/chunks.hpp"
#include "upload/errors.hpp"
#include "upload/finalize.hpp"
#include "upload/recovery.hpp"
#include "upload/steps.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline");

// A configured value of 0 counts as 1, since the dispatch pass compares the claims with this
// number and would otherwise never start a job.
std::uint32_t concurrency_of(const UploadProcessor& p) { return std::max<std::uint32_t>(p.concurrency->load(), 1); }

std::int64_t whole_secs(rt::Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Waits for a signal, the token or `d`; false when the token ended the wait.
rt::Task<bool> wait_for_wake(const UploadProcessor& p, rt::CancellationToken token, rt::Clock::Duration d, bool& woken) {
    auto wait = p.wake->wait(token);
    auto got = rt::with_timeout(p.state().clock(), d, std::move(wait));
    auto r = co_await std::move(got);
    // A timeout leaves r without a value, so woken is false for a plain poll. The return value is
    // about the token alone, which lets the caller tell a quiet interval from a shutdown.
    woken = r.has_value() && *r;
    co_return !token.is_cancelled();
}

bool container_blocked(const state::AppState& app, const UploadTarget& target) {
    auto key = upload_target_container(target);
    return key.kind == state::ContainerKey::Kind::Share ? !app.container_state.is_share_upload_allowed(key.id)
                                                        : !app.container_state.is_workspace_upload_allowed(key.id);
}

}  // namespace

Result<std::int64_t> resume_paused_upload_jobs(db::DbConnection& conn, rt::Clock::Wall now) {
    return db::update_upload_jobs_status_by_status(conn, "active", "paused", now);
}

bool is_job_in_backoff(const db::UploadJob& job, rt::Clock::Wall now) {
    auto state = parse_upload_state(job.state_json);
    // A state or timestamp that cannot be read counts as not waiting, so the job reaches its
    // driver, which logs an unreadable state and gives up on it.
    if (!state) return false;
    const auto* retrying = state->get<UploadState::Retrying>();
    if (!retrying) return false;
    std::int64_t delay = 5;
    // The wait doubles from 5 s: count 1 gives 10 s, 3 gives 40 s, 5 gives 160 s. Count 6 would be
    // 320 s and is held at 300 s; testing for it before the shift also keeps a large count from
    // shifting out of range. With count 3 and a row updated 25 s ago, 15 s remain.
    if (retrying->retry_count > 0) {
        delay = retrying->retry_count >= 6 ? 300 : std::min<std::int64_t>(5LL << retrying->retry_count, 300);
    }
    const auto updated = quilta::parse_rfc3339(job.updated_at);
    if (!updated) return false;
    const auto at = updated->time_point();
    if (!at) return false;
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
    if (elapsed >= delay) return false;
    logger.trace("Job still in backoff", {{"job_id", job.id}, {"remaining_secs", delay - elapsed}});
    return true;
}

rt::Task<bool> drain_upload_claims(const UploadProcessor& processor, rt::Clock::Duration timeout) {
    rt::Clock& clock = processor.state().clock();
    const auto deadline = clock.now() + timeout;
    for (;;) {
        // Emptiness is tested before the deadline, so claims that clear during the last nap still
        // count as drained.
        const std::size_t in_flight = processor.claims->size();
        if (in_flight == 0) co_return true;
        if (clock.now() >= deadline) {
            logger.warn("Upload jobs still in flight after drain timeout — proceeding anyway",
                        {{"in_flight", in_flight}, {"timeout_secs", whole_secs(timeout)}});
            co_return false;
        }
        // This nap takes no token: the drain also runs after cancellation, when it must still give
        // drivers time to stop.
        auto nap = clock.sleep_for(kDrainPoll);
        co_await std::move(nap);
    }
}

rt::Task<VoidResult> upload_job(db::UploadJob job, const UploadProcessor& processor, rt::CancellationToken token) {
    // An unreadable state is the one error returned to the driver here; failures of a step go to
    // handle_upload_error below and the function then reports success. The driver learns the
    // outcome from the row it rereads.
    auto state = parse_upload_state(job.state_json);
    if (!state) co_return tl::unexpected(state.error());
    log::Span span("upload_job", {{"job_id", job.id}, {"file", job.file_name}, {"state", upload_state_log_form(*state)}});
    StepResult result;
    if (state->is<UploadState::Pending>()) {
        auto step = run_pending_step(processor, job);
        result = co_await std::move(step);
    } else if (state->is<UploadState::Hashing>()) {
        auto step = run_hashing_step(processor, job);
        result = co_await std::move(step);
    } else if (state->is<UploadState::CreatingSession>()) {
        auto step = run_create_session_step(processor, job);
        result = co_await std::move(step);
    } else if (state->is<UploadState::Uploading>()) {
        auto step = run_chunk_stage(processor, job, token);
        result = co_await std::move(step);
        // The stage wrote where it stopped; a stop is no failure, so no retry is spent on it.
        if (!result && result.error().text() == kChunkUploadCancelled) co_return VoidResult{};
    } else if (state->is<UploadState::Finishing>()) {
        auto step = finalize_upload(processor, job);
        result = co_await std::move(step);
    } else if (const auto* retrying = state->get<UploadState::Retrying>()) {
        // Leaving Retrying or Paused takes a step of its own: the inner state is written to the
        // row, and the driver's next pass runs it. A copy is passed because *state must stay whole
        // for the error handler should the write fail.
        auto moved = transition_upload_job_state(processor, job, clone_upload_state(*retrying->resume_from));
        if (!moved) result = step_error(moved.error());
    } else if (const auto* paused = state->get<UploadState::Paused>()) {
        // Stepped only once its row is active again (connectivity came back).
        auto moved = transition_upload_job_state(processor, job, clone_upload_state(*paused->resume_from));
        if (!moved) result = step_error(moved.error());
    }
    if (!result) {
        // The step may have given the retries back (progress); the count is the row's.
        if (auto conn = processor.state().get_db_connection()) {
            if (auto now = db::reload_upload_job(*conn, job.id)) job.retry_count = now->retry_count;
        }
        auto handled = handle_upload_error(processor, job, std::move(*state), std::move(result.error()));
        co_await std::move(handled);
    }
    co_return VoidResult{};
}

rt::Task<void> upload_job_run(UploadProcessor processor, UploadClaim claim, rt::CancellationToken token, db::UploadJob job,
                              std::string file_name) {
    log::Span span("upload_job_run", {{"job_id", job.id}, {"file", file_name}});
    state::AppState& app = processor.state();
    std::optional<std::pair<std::string, std::string>> previous;
    bool first = true;
    for (;;) {
        // The stop conditions are tested before each step, so a job stops with its row as the last
        // step left it and can be claimed again later.
        if (token.is_cancelled()) {
            logger.debug("Upload job driver stopping — processor cancelled");
            break;
        }
        if (!processor.connected()) {
            logger.debug("Upload job driver stopping — offline");
            break;
        }
        if (processor.paused_by_user()) {
            logger.debug("Upload job driver stopping — sync paused");
            break;
        }
        if (auto remaining = api::rate_limit_remaining()) {
            logger.debug("Upload job driver stopping — rate limited", {{"remaining_secs", whole_secs(*remaining)}});
            break;
        }
        // Read again on the first pass too: the dispatcher's copy can predate a failure, retry or
        // cancel written before the claim was taken.
        {
            auto conn = app.get_db_connection();
            if (!conn) break;
            auto row = db::load_upload_job_by_id(*conn, claim.id());
            // The connection is given back before the step runs, so it is not held while the
            // driver is suspended.
            conn.reset();
            if (!row) {
                if (!db::is_not_found(row.error()))
                    logger.warn("Failed to re-read upload job", {{"job_id", claim.id()}, {"error", row.error().message}});
                logger.debug("Upload job finished and was cleaned up");
                break;
            }
            job = std::move(*row);
        }
        // Progress means that the stored state or its timestamp changed. If a step leaves both
        // alone, the same step would run again at once, so the driver parks and a later dispatch
        // pass picks the job up.
        std::pair<std::string, std::string> snapshot{job.state_json, job.updated_at};
        if (!first && previous == snapshot) {
            logger.trace("Upload job made no progress — parking until next batch");
            break;
        }
        previous = std::move(snapshot);
        first = false;
        auto state = parse_upload_state(job.state_json);
        if (!state) {
            logger.error("Unparseable upload state — abandoning job", {{"error", state.error().message}});
            break;
        }
        if (state->is<UploadState::Completed>() || state->is<UploadState::Failed>()) break;
        // A paused row is stepped only when it is active again: connectivity came back.
        if (state->is<UploadState::Paused>() && job.status_category != "active") break;
        if (state->is<UploadState::Retrying>() && is_job_in_backoff(job, app.clock().wall_now())) break;
        auto step = upload_job(job, processor, token);
        auto stepped = co_await std::move(step);
        if (!stepped) {
            logger.error("Error processing upload job", {{"error", stepped.error().message}});
            break;
        }
    }
    // The slot is free only now: a pass woken by this job's last step may have found every driver
    // still running, and the next job would wait for another job's step, or the poll.
    { const UploadClaim freed = std::move(claim); }
    processor.wake->notify();
}

rt::Task<void> dispatch_upload_batch(const UploadProcessor& processor, rt::CancellationToken token) {
    state::AppState& app = processor.state();
    if (auto remaining = api::rate_limit_remaining()) {
        logger.debug("Rate limited — skipping upload batch", {{"remaining_secs", whole_secs(*remaining)}});
        co_return;
    }
    if (processor.paused_by_user()) {
        logger.debug("Sync paused — skipping upload batch");
        co_return;
    }
    processor.slots->apply_configured();
    // Every driver is running: nothing can be claimed, so the queue is not read. (Each step of a
    // job wakes the processor; with a long queue, reading it at every wake was most of the work.)
    if (processor.claims->size() >= concurrency_of(processor)) co_return;
    // Round the queue from after the job claimed last: the ones behind it come first. It is read a
    // page at a time, only as far as the free slots need, kDispatchBatch rows at most.
    const std::int32_t last = processor.last_dispatched ? processor.last_dispatched->load() : 0;
    std::int64_t seen = 0;
    for (const bool wrapped : {false, true}) {
        if (wrapped && last <= 0) break;
        std::int32_t after = wrapped ? 0 : last;
        for (bool more = true; more && seen < kDispatchBatch;) {
            std::vector<db::UploadJob> jobs;
            {
                auto conn = app.get_db_connection();
                if (!conn) {
                    logger.debug("UploadProcessor: no DB connection");
                    co_return;
                }
                const std::int64_t page = std::min(kDispatchPage, kDispatchBatch - seen);
                auto loaded = db::load_processable_upload_jobs_after(*conn, "active", "retrying", after, page);
                if (!loaded) {
                    logger.error("Failed to load processable jobs", {{"error", loaded.error().message}});
                    co_return;
                }
                jobs = std::move(*loaded);
                // A short page means there are no more matching rows after this point, which saves
                // a further empty query.
                more = static_cast<std::int64_t>(jobs.size()) == page;
            }
            if (jobs.empty()) break;
            after = jobs.back().id;
            seen += static_cast<std::int64_t>(jobs.size());
            for (auto& job : jobs) {
                if (wrapped && job.id > last) co_return;  // back where the pass began
                if (token.is_cancelled() || processor.paused_by_user()) co_return;
                if (auto remaining = api::rate_limit_remaining()) {
                    logger.debug("Rate limited — pausing upload dispatch for the rest of this batch",
                                 {{"remaining_secs", whole_secs(*remaining)}});
                    co_return;
                }
                // Blocked jobs are passed over without a claim, so they take no slot and are
                // looked at again in a later pass. A target that cannot be parsed does not hold
                // the job back here.
                if (auto target = parse_upload_target(job.target_json); target && container_blocked(app, *target)) {
                    logger.info("Skipping upload — container state blocked", {{"job_id", job.id}, {"file", job.file_name}});
                    continue;
                }
                if (is_job_in_backoff(job, app.clock().wall_now())) continue;
                if (processor.claims->size() >= concurrency_of(processor)) co_return;
                // The insert fails for a job whose driver is still running, for its row can stay
                // active or retrying meanwhile. Claiming before the spawn leaves no gap in which
                // another pass could start the job twice.
                if (!processor.claims->insert(job.id)) continue;
                // Written after the claim, so a skipped job does not move the starting point of
                // the next pass.
                if (processor.last_dispatched) processor.last_dispatched->store(job.id);
                UploadClaim claim(processor.claims, job.id);
                // Taken out first because job is moved into the driver in the same call, and the
                // order in which arguments are evaluated is not fixed.
                std::string name = job.file_name;
                const std::int32_t id = job.id;
                rt::spawn_detached(rt::Runtime::global().executor(),
                                   upload_job_run(processor, std::move(claim), token, std::move(job), std::move(name)),
                                   "upload job " + std::to_string(id));
            }
        }
    }
}

rt::Task<void> upload_processor_run(UploadProcessor processor, rt::CancellationToken token) {
    logger.info("UploadProcessor starting", {{"max_concurrent", concurrency_of(processor)}});
    state::AppState& app = processor.state();
    rt::Clock& clock = app.clock();
    for (;;) {
        if (app.get_db_connection()) break;
        logger.debug("UploadProcessor waiting for DB pool...");
        auto nap = clock.sleep_for(kDbWaitInterval, token);
        const bool slept = co_await std::move(nap);
        if (!slept || token.is_cancelled()) {
            logger.info("UploadProcessor stopped before DB pool was ready");
            co_return;
        }
    }
    {
        auto recovery = recover_upload_jobs(processor);
        co_await std::move(recovery);
    }
    bool was_offline = false;
    bool announce_stop = true;
    for (;;) {
        bool woken = false;
        auto wait = wait_for_wake(processor, token, kPollInterval, woken);
        if (!co_await std::move(wait)) break;
        if (woken)
            logger.debug("UploadProcessor woken by notify");
        else
            logger.trace("UploadProcessor poll interval");
        // Without a database there is nothing to pause or dispatch, so the loop waits 30 s rather
        // than 5 s, though a signal still ends the wait early. A cancel here skips the stopping
        // message but not the final drain.
        if (!app.get_db_connection()) {
            logger.debug("UploadProcessor idle — no DB pool");
            bool ignored = false;
            auto idle = wait_for_wake(processor, token, kIdleWait, ignored);
            if (!co_await std::move(idle)) {
                announce_stop = false;
                break;
            }
            continue;
        }
        if (!processor.connected()) {
            // Drained first so that a step still running can store its own result; after an
            // earlier pause, that step could overwrite the row. After 10 s the pause goes ahead
            // regardless. While offline this repeats at each wake or poll, which also catches rows
            // that turned active since.
            auto drain = drain_upload_claims(processor, kDrainTimeout);
            co_await std::move(drain);
            if (auto conn = app.get_db_connection()) {
                auto paused = db::pause_active_upload_jobs(*conn, clock.wall_now());
                if (!paused)
                    logger.error("Failed to pause active uploads", {{"error", paused.error().message}});
                else if (*paused > 0)
                    logger.info("Paused active uploads due to connectivity loss", {{"count", *paused}});
            }
            was_offline = true;
            continue;
        }
        // Done ahead of the dispatch below, so resumed rows are active in time for the same pass.
        if (was_offline) {
            if (auto conn = app.get_db_connection()) {
                auto resumed = resume_paused_upload_jobs(*conn, clock.wall_now());
                if (!resumed)
                    logger.error("Failed to resume paused uploads", {{"error", resumed.error().message}});
                else if (*resumed > 0)
                    logger.info("Resumed paused uploads after connectivity restored", {{"count", *resumed}});
            }
            was_offline = false;
        }
        auto pass = dispatch_upload_batch(processor, token);
        co_await std::move(pass);
    }
    if (announce_stop) logger.info("UploadProcessor stopping");
    auto drain = drain_upload_claims(processor, kDrainTimeout);
    co_await std::move(drain);
    logger.info("UploadProcessor stopped");
}

// The processor is copied into the coroutine, so the task does not depend on this object staying
// alive.
rt::Task<void> UploadProcessor::run(rt::CancellationToken token) const { return upload_processor_run(*this, std::move(token)); }

}  // namespace quilta::upload
