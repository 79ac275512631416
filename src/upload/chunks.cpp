#include "upload/chunks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/log.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::chunks");

tl::unexpected<api::GeneralError> step_error(std::string text) { return tl::unexpected(api::GeneralError(std::move(text))); }

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// What the run's chunk tasks report back; the claim loop reads it before every claim.
struct RunTasks {
    std::mutex mutex;
    int running = 0;
    int accepted = 0;
    std::optional<api::GeneralError> first;
    rt::WakeSignal ended;

    void finish(std::optional<api::GeneralError> error, std::int32_t job_id, const char* further) {
        {
            std::lock_guard lock(mutex);
            --running;
            if (error) {
                if (!first) first = std::move(error);
                else logger.debug(further, {{"job_id", job_id}, {"error", error->text()}});
            } else {
                ++accepted;
            }
        }
        ended.notify();
    }
    bool failed() {
        std::lock_guard lock(mutex);
        return first.has_value();
    }
};

void release_chunk_after_error(state::AppState& app, std::int32_t chunk_id, const std::string& text) {
    auto conn = app.get_db_connection();
    if (!conn) return;
    auto r = db::mark_upload_chunk_failed(*conn, chunk_id, text, app.clock().wall_now());
    if (!r) logger.warn("Failed to release chunk after error", {{"chunk_id", chunk_id}, {"error", r.error().message}});
}

struct ChunkTask {
    UploadApp app;
    std::shared_ptr<SyncStatusThrottle> throttle;
    std::int32_t job_id = 0;
    std::string session_id;
    std::string path;
    db::UploadChunk chunk;
};

rt::Task<StepResult> send_upload_chunk(ChunkTask t) {
    state::AppState& app = *t.app.state;
    auto token = app.require_access_token();
    if (!token) {
        release_chunk_after_error(app, t.chunk.id, token.error().message);
        co_return step_error(token.error().message);
    }
    // One buffer for the whole request, the bytes read straight into it.
    auto body = std::make_shared<api::ChunkBody>(static_cast<std::uint64_t>(t.chunk.size_bytes), t.chunk.chunk_order);
    const std::string path = t.path;
    const auto offset = static_cast<std::uint64_t>(t.chunk.offset_bytes);
    auto reading = rt::run_blocking([path, offset, body] { return read_chunk_into(path, offset, *body); });
    auto read = co_await std::move(reading);
    if (!read) {
        release_chunk_after_error(app, t.chunk.id, read.error());
        co_return step_error(read.error());
    }
    if (*read < static_cast<std::uint64_t>(t.chunk.size_bytes)) {
        const std::string text = fmt::format("Temp file is shorter than the chunk plan (chunk {} wanted {} bytes, read {})",
                                             t.chunk.chunk_order, t.chunk.size_bytes, *read);
        release_chunk_after_error(app, t.chunk.id, text);
        co_return step_error(text);
    }
    logger.debug("Uploading chunk", {{"job_id", t.job_id}, {"order", t.chunk.chunk_order}, {"chunk_size", *read}});
    auto request = api::upload_chunk(*token, t.session_id, *body);
    auto sent = co_await std::move(request);
    if (!sent) {
        auto error = sent.error().into_general();
        release_chunk_after_error(app, t.chunk.id, error.text());
        co_return tl::unexpected(std::move(error));
    }
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        auto marked = db::mark_upload_chunk_done(*conn, t.chunk.id, app.clock().wall_now());
        if (!marked) co_return step_error(marked.error().message);
    }
    emit_sync_status_changed_throttled(*t.throttle);
    co_return StepResult{};
}

rt::Task<void> run_chunk_task(ChunkTask t, rt::AsyncSemaphore::Permit permit, std::shared_ptr<RunTasks> run) {
    const std::int32_t job_id = t.job_id;
    const log::Span span("upload_chunk", {{"job_id", job_id}, {"order", t.chunk.chunk_order}});
    std::optional<api::GeneralError> error;
    const char* further = "Further chunk failure";
    try {
        auto sending = send_upload_chunk(std::move(t));
        auto sent = co_await std::move(sending);
        if (!sent) error = std::move(sent.error());
    } catch (const std::exception& e) {
        error = api::GeneralError(fmt::format("Chunk task failed to run: {}", e.what()));
        further = "Further chunk task failure";
    }
    // The outcome is recorded before the slot is free, so a claim that waited for this slot
    // sees the failure.
    run->finish(std::move(error), job_id, further);
    permit.release();
}

// The next chunk this run owns: claimed by compare-and-set, the next one tried when another
// sender was first. A claim that fails ends the search with its error.
Result<std::optional<db::UploadChunk>> claim_next(state::AppState& app, std::int32_t job_id) {
    auto conn = app.get_db_connection();
    if (!conn) return std::optional<db::UploadChunk>();
    for (;;) {
        auto next = db::load_next_sendable_upload_chunk(*conn, job_id);
        if (!next) return std::optional<db::UploadChunk>();
        auto claimed = db::claim_upload_chunk(*conn, next->id, app.clock().wall_now());
        if (!claimed) return tl::unexpected(claimed.error());
        if (*claimed == 1) return next;
        logger.trace("Chunk taken by another sender, trying the next", {{"job_id", job_id}, {"order", next->chunk_order}});
    }
}

bool sendable_chunk_exists(state::AppState& app, std::int32_t job_id) {
    auto conn = app.get_db_connection();
    return conn && db::load_next_sendable_upload_chunk(*conn, job_id).has_value();
}

}  // namespace

tl::expected<std::uint64_t, std::string> read_chunk_into(const std::string& path, std::uint64_t offset, api::ChunkBody& body) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected("open " + path + ": " + os_error(errno));
    auto bytes = body.bytes();
    std::uint64_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return tl::unexpected("read " + path + ": " + os_error(err));
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), got, d, &len, EVP_sha384(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[d[i] >> 4]);
        hex.push_back(kHex[d[i] & 15]);
    }
    body.set_hash(hex);
    return got;
}

void emit_sync_status_changed_throttled(SyncStatusThrottle& throttle) {
    {
        std::lock_guard lock(throttle.mutex);
        const auto now = throttle.app.state->clock().now();
        if (throttle.last && now - *throttle.last < kSyncStatusThrottle) return;
        throttle.last = now;
    }
    if (throttle.app.emit) throttle.app.emit("sync-status-changed");
}

VoidResult ensure_legacy_chunk_plan(db::DbConnection& conn, const db::UploadJob& job) {
    if (db::count_upload_chunks(conn, job.id).total >= 1) return {};
    if (job.file_size <= 0 || job.chunk_size <= 0) return {};
    auto planned = db::plan_upload_chunks(conn, job.id, job.file_size, job.chunk_size);
    if (!planned) return tl::unexpected(planned.error());
    std::vector<std::int32_t> sent;
    for (std::int32_t order = 1; order < job.next_chunk_order; ++order) sent.push_back(order);
    auto marked = db::mark_upload_chunks_done(conn, job.id, sent);
    if (!marked) return tl::unexpected(marked.error());
    logger.info("Built chunk plan for a job that predates the chunk table",
                {{"job_id", job.id}, {"planned", *planned}, {"marked", *marked}});
    return {};
}

rt::Task<StepResult> run_chunk_stage(const UploadProcessor& processor, db::UploadJob job, rt::CancellationToken token) {
    // An empty session id is no session: the error handling writes '' when it drops one.
    if (!job.api_session_id || job.api_session_id->empty()) co_return step_error("No API session ID for chunk upload");
    state::AppState& app = processor.state();
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        auto legacy = ensure_legacy_chunk_plan(*conn, job);
        if (!legacy) co_return step_error(legacy.error().message);
    }

    auto run = std::make_shared<RunTasks>();
    std::optional<api::GeneralError> claim_failure;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        // A pause stops at a chunk boundary: the chunks in flight end, no new one starts.
        if (run->failed() || token.is_cancelled() || !processor.connected() || api::rate_limit_remaining() ||
            processor.paused_by_user())
            break;
        if (!sendable_chunk_exists(app, job.id)) break;
        auto waiting = processor.slots->semaphore().acquire(token);
        auto permit = co_await std::move(waiting);
        // A permit granted as the token was cancelled, or as the user paused, claims nothing more.
        if (!permit || run->failed() || token.is_cancelled() || processor.paused_by_user()) break;
        auto claimed = claim_next(app, job.id);
        if (!claimed) {
            // A claim the database refuses would find the same chunk again: stop, it is the run's failure.
            claim_failure = api::GeneralError(claimed.error().message);
            break;
        }
        if (!*claimed) break;
        ChunkTask t{processor.app, processor.throttle, job.id, *job.api_session_id, job.temp_file_path, std::move(**claimed)};
        {
            std::lock_guard lock(run->mutex);
            ++run->running;
        }
        rt::spawn_detached(ex, run_chunk_task(std::move(t), std::move(*permit), run), "upload_chunk");
    }

    for (;;) {
        {
            std::lock_guard lock(run->mutex);
            if (run->running == 0) break;
        }
        co_await run->ended.wait();
    }
    // Chunks the service accepted are progress: the failures before them were passing ones, and
    // a long upload is not ended by a few spread over its whole life.
    if (run->accepted > 0 && job.retry_count > 0) {
        if (auto conn = app.get_db_connection()) {
            if (auto reset = db::reset_upload_job_retry_count(*conn, job.id); !reset)
                logger.warn("Failed to reset the retry count after progress", {{"job_id", job.id}, {"error", reset.error().message}});
        }
    }
    if (claim_failure) {
        std::lock_guard lock(run->mutex);
        if (run->first) logger.debug("Further chunk failure", {{"job_id", job.id}, {"error", claim_failure->text()}});
        else run->first = std::move(claim_failure);
    }
    if (run->first) co_return tl::unexpected(std::move(*run->first));

    std::optional<db::UploadChunk> next;
    db::ChunkCounts counts;
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        next = db::load_next_sendable_upload_chunk(*conn, job.id);
        counts = db::count_upload_chunks(*conn, job.id);
        if (!counts.complete() && !next) {
            auto released = db::release_inflight_upload_chunks(*conn, job.id, app.clock().wall_now());
            if (!released) {
                logger.warn("Failed to release chunks", {{"job_id", job.id}, {"error", released.error().message}});
            } else if (*released > 0) {
                logger.warn("Released chunks stranded in flight by an earlier run", {{"job_id", job.id}, {"released", *released}});
                next = db::load_next_sendable_upload_chunk(*conn, job.id);
            }
        }
        if (next) (void)db::set_upload_job_next_chunk_order(*conn, job.id, next->chunk_order, app.clock().wall_now());
    }
    // An empty file has no chunk to send: its session is complete as it was made.
    if (counts.complete() || (counts.total == 0 && job.file_size == 0)) {
        auto moved = transition_upload_job_state(processor, job, {UploadState::Finishing{}});
        if (!moved) co_return step_error(moved.error().message);
        co_return StepResult{};
    }
    if (next) {
        auto moved = transition_upload_job_state(processor, job, {UploadState::Uploading{next->chunk_order}});
        if (!moved) co_return step_error(moved.error().message);
        // Chunks are left to send: a stop from outside is not a finished run.
        if (token.is_cancelled()) co_return step_error(std::string(kChunkUploadCancelled));
        co_return StepResult{};
    }
    logger.warn("Upload has no sendable chunks and is not complete \u2014 parking", {{"job_id", job.id}});
    co_return StepResult{};
}

}  // namespace quilta::upload
