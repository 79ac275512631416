/*
 * Repairs the upload queue once at start and then puts each unfinished job back on its way.
 * recover_upload_jobs first runs the bulk repairs on one connection, in an order that lets
 * requeued and resumed rows appear in the list it loads afterwards. It then hands the jobs one by
 * one to recover_upload_job, which picks the move from the stored state. A job that was uploading
 * is compared with the service's session, and resume_at_service_chunks brings the local chunk rows
 * into line. A job that fails to recover is logged and the rest still get their turn.
 */
#include "upload/recovery.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/upload_chunk.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "state/app_state.hpp"
#include "upload/chunks.hpp"
#include "upload/scheduler.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::recovery");

std::vector<std::int32_t> orders_on_server(const api::UploadSession& session) {
    std::vector<std::int32_t> orders;
    for (const auto& [key, value] : session.chunks) {
        std::int32_t n = 0;
        const char* end = key.data() + key.size();
        auto [ptr, ec] = std::from_chars(key.data(), end, n);
        // Both tests are needed: "12a" parses as 12 but stops before the end, while an empty key
        // or one too large for 32 bits sets ec. Such keys are left out.
        if (ec == std::errc() && ptr == end) orders.push_back(n);
    }
    return orders;
}

rt::Task<VoidResult> recover_uploading(const UploadProcessor& processor, const db::UploadJob& job, const UploadState& state) {
    state::AppState& app = processor.state();
    // Without a session there is nothing to ask the service about, and without a token no way to
    // ask. Both cases leave the row as it is and count as success, whereas a failed status request
    // sends the job back to CreatingSession.
    if (!job.api_session_id) {
        logger.debug("No special recovery needed", {{"job_id", job.id}, {"state", upload_state_log_form(state)}});
        co_return VoidResult{};
    }
    auto token = app.require_access_token();
    if (!token) {
        logger.debug("No auth token during recovery, deferring", {{"job_id", job.id}});
        co_return VoidResult{};
    }
    auto request = api::upload_status(*token, *job.api_session_id);
    auto status = co_await std::move(request);
    if (!status) {
        logger.warn("Failed to check upload status, resetting to CreatingSession", {{"job_id", job.id}, {"error", status.error().text()}});
        co_return transition_upload_job_state(processor, job, {UploadState::CreatingSession{}});
    }
    co_return resume_at_service_chunks(processor, job, status->session);
}

// Finishing needs no staged copy: every chunk is at the service, and a placed job whose row
// survived only repeats its cleanup.
bool finishing_or_resuming_it(const UploadState& state) {
    if (state.is<UploadState::Finishing>()) return true;
    // Retrying and Paused wrap the state they return to, so the Finishing test has to look inside
    // them.
    if (const auto* r = state.get<UploadState::Retrying>()) return r->resume_from->is<UploadState::Finishing>();
    if (const auto* p = state.get<UploadState::Paused>()) return p->resume_from->is<UploadState::Finishing>();
    return false;
}

}  // namespace

// The service's list decides what is done. With four planned chunks and the keys "1" and "2" in
// the session, rows 1 and 2 are marked and the job goes on as Uploading at 3; with all four
// present it moves to Finishing.
VoidResult resume_at_service_chunks(const UploadProcessor& processor, const db::UploadJob& job, const api::UploadSession& session) {
    state::AppState& app = processor.state();
    const auto orders = orders_on_server(session);
    const auto on_server = static_cast<std::int64_t>(orders.size());
    std::int64_t marked = 0;
    std::optional<std::int32_t> next;
    db::ChunkCounts counts;
    {
        auto conn = app.get_db_connection();
        if (!conn) {
            logger.warn("No DB connection for recovery", {{"job_id", job.id}});
            return {};
        }
        // The plan has to exist before the marking, which works on the job's chunk rows.
        if (auto planned = ensure_legacy_chunk_plan(*conn, job); !planned) return planned;
        auto done = db::mark_upload_chunks_done(*conn, job.id, orders, app.clock().wall_now());
        if (!done) return tl::unexpected(done.error());
        marked = *done;
        if (auto sendable = db::load_next_sendable_upload_chunk(*conn, job.id)) next = sendable->chunk_order;
        counts = db::count_upload_chunks(*conn, job.id);
    }
    // Completion is judged by the local rows; the service's own count, on_server, serves the log
    // alone.
    if (counts.complete()) {
        logger.info("All chunks already on server, moving to Finishing", {{"job_id", job.id}, {"on_server", on_server}});
        return transition_upload_job_state(processor, job, {UploadState::Finishing{}});
    }
    // Chunks can be unfinished while none is sendable; next is then empty and 1 stands in.
    const std::int32_t next_chunk = next.value_or(1);
    logger.info("Resuming upload from chunk",
                {{"job_id", job.id}, {"next_chunk", next_chunk}, {"on_server", on_server}, {"marked", marked}});
    // Stored before the transition, because that wakes the processor and a driver should find the
    // column already set.
    if (auto conn = app.get_db_connection()) {
        auto set = db::set_upload_job_next_chunk_order(*conn, job.id, next_chunk, app.clock().wall_now());
        if (!set) return set;
    }
    return transition_upload_job_state(processor, job, {UploadState::Uploading{next_chunk}});
}

rt::Task<VoidResult> recover_upload_job(const UploadProcessor& processor, db::UploadJob job) {
    auto state = parse_upload_state(job.state_json);
    std::error_code ec;
    (void)std::filesystem::status(job.temp_file_path, ec);
    const bool copy_there = !ec && std::filesystem::exists(job.temp_file_path, ec);
    // Every state but Finishing, bare or wrapped, needs the staged bytes. Retrying towards
    // Uploading with no copy fails here, while Retrying towards Finishing goes on. An unreadable
    // state without a copy is marked failed too; with a copy, its parse error is returned below.
    if (!copy_there && !(state && finishing_or_resuming_it(*state))) {
        logger.warn("Temp file missing on recovery, marking failed", {{"job_id", job.id}, {"path", job.temp_file_path}});
        co_return transition_upload_job_state(processor, job, {UploadState::Failed{std::string(kTempMissingAfterRestart)}});
    }
    if (!state) co_return tl::unexpected(state.error());
    if (state->is<UploadState::Hashing>()) {
        logger.debug("Hashing state on recovery, will re-hash", {{"job_id", job.id}});
    } else if (state->is<UploadState::CreatingSession>()) {
        logger.debug("CreatingSession state on recovery, will retry", {{"job_id", job.id}});
    } else if (state->is<UploadState::Uploading>()) {
        auto check = recover_uploading(processor, job, *state);
        co_return co_await std::move(check);
    } else if (state->is<UploadState::Finishing>()) {
        logger.debug("Finishing state on recovery, will retry", {{"job_id", job.id}});
    } else if (const auto* r = state->get<UploadState::Retrying>()) {
        // The wrapped state is written back as it stands; an inner Uploading does not ask the
        // service for its chunks here.
        UploadState next = clone_upload_state(*r->resume_from);
        logger.info("Resuming retrying job", {{"job_id", job.id}, {"resumed_state", upload_state_log_form(next)}});
        co_return transition_upload_job_state(processor, job, std::move(next));
    } else if (const auto* p = state->get<UploadState::Paused>()) {
        if (processor.paused_by_user()) co_return VoidResult{};  // the user's Resume of this run lifts it
        UploadState next = clone_upload_state(*p->resume_from);
        logger.info("Unpausing job on recovery", {{"job_id", job.id}, {"resumed_state", upload_state_log_form(next)}});
        co_return transition_upload_job_state(processor, job, std::move(next));
    } else {
        logger.debug("No special recovery needed", {{"job_id", job.id}, {"state", upload_state_log_form(*state)}});
    }
    co_return VoidResult{};
}

rt::Task<void> recover_upload_jobs(const UploadProcessor& processor) {
    state::AppState& app = processor.state();
    logger.info("UploadProcessor: recovering incomplete jobs from previous run");
    std::vector<db::UploadJob> jobs;
    {
        auto conn = app.get_db_connection();
        if (!conn) {
            logger.warn("No DB connection for startup recovery");
            co_return;
        }
        const auto now = app.clock().wall_now();
        if (auto purged = db::delete_upload_jobs_by_status(*conn, "completed"); !purged)
            logger.error("Failed to purge completed jobs", {{"error", purged.error().message}});
        else if (*purged > 0)
            logger.info("Purged completed jobs from previous run", {{"count", *purged}});
        // No driver runs yet at this point, so a chunk marked in flight has no request behind it
        // and would otherwise keep waiting.
        if (auto released = db::release_all_inflight_upload_chunks(*conn, now); !released)
            logger.error("Failed to release in-flight chunks", {{"error", released.error().message}});
        else if (*released > 0)
            logger.info("Released chunks left in flight by a previous run", {{"count", *released}});
        if (auto reset = db::requeue_size_failed_upload_jobs(*conn, now); !reset)
            logger.error("Failed to reset size-failed jobs", {{"error", reset.error().message}});
        else if (*reset > 0)
            logger.info("Reset size-failed jobs for re-evaluation", {{"count", *reset}});
        // Done once per database: any stored value under the marker skips it. The marker is
        // written after a successful requeue, even one that matched no rows, so a failed attempt
        // is repeated at the next start.
        if (!db::load_setting_value(*conn, kRequeueMarker)) {
            auto requeued = db::requeue_failed_upload_jobs_matching(*conn, "failed", fmt::format("%API error {}%", 228012), now);
            if (!requeued) {
                logger.error("Failed to re-queue addfile-rejected jobs", {{"error", requeued.error().message}});
            } else {
                if (*requeued > 0)
                    logger.info("Re-queued uploads stranded by the share addfile payload defect", {{"count", *requeued}});
                if (auto stored = db::store_setting_value(*conn, kRequeueMarker, "1"); !stored)
                    logger.error("Failed to record addfile re-queue as done", {{"error", stored.error().message}});
            }
        }
        // A pause, whether an outage's or the user's, ends with the run that made it: the
        // user's Pause is not kept across a restart, and an outage's is lifted only by the run
        // that saw it begin. A Pause the user made in this run before the recovery ran holds:
        // its Resume lifts it.
        if (processor.paused_by_user())
            logger.info("Uploads stay paused: the user paused them in this run");
        else if (auto resumed = resume_paused_upload_jobs(*conn, now); !resumed)
            logger.error("Failed to resume paused uploads", {{"error", resumed.error().message}});
        else if (*resumed > 0)
            logger.info("Resumed uploads paused by a previous run", {{"count", *resumed}});
        auto loaded = db::load_incomplete_upload_jobs(*conn, "active", "retrying", "paused");
        // Stopping here also protects the stamps: going on with an empty list would make every
        // pending content version look orphaned.
        if (!loaded) {
            logger.error("Failed to load incomplete jobs for recovery", {{"error", loaded.error().message}});
            co_return;
        }
        jobs = std::move(*loaded);
        // Hashes that unfinished jobs will still deliver; stamps matching them are kept. They are
        // gathered before the loop below, which moves the jobs away.
        std::vector<std::string> live;
        for (const auto& j : jobs)
            if (!j.pending_hash.empty()) live.push_back(j.pending_hash);
        if (auto cleared = db::clear_orphaned_pending_content(*conn, live)) {
            const auto sum = cleared->workspace_files + cleared->share_files;
            if (sum > 0)
                logger.info("Cleared pending content versions with no job left to deliver them",
                            {{"orphaned", sum}, {"live", static_cast<std::int64_t>(live.size())}});
        }
    }
    // Runs after the block has given its connection back, so none is held across the awaits on the
    // service; each job's steps fetch their own.
    for (auto& job : jobs) {
        auto one = recover_upload_job(processor, std::move(job));
        auto recovered = co_await std::move(one);
        if (!recovered) logger.error("Failed to recover job", {{"error", recovered.error().message}});
    }
}

}  // namespace quilta::upload
