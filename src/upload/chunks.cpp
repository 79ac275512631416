#include "upload/chunks.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/log.hpp"
#include "db/transaction.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline::chunks");

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// What the run's chunk tasks report back; the claim loop reads it before every claim.
struct RunTasks {
    std::mutex mutex;
    int running = 0;
    int accepted = 0;
    std::optional<api::GeneralError> first;
    rt::WakeSignal ended;
    // Set once the claim loop found no chunk left to send. A chunk the service accepts from then
    // on is marked done by the stage, in the commit that moves the job on, instead of in one of
    // its own: the last chunks of an upload (a small file's only one) cost no commit each.
    bool closing = false;
    std::vector<std::int32_t> accepted_unmarked;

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

// A chunk of the job read into its request body, ahead of its claim: at one slot the next chunk
// is read while the current one is on the wire.
struct ReadChunk {
    db::UploadChunk chunk;
    std::shared_ptr<api::ChunkBody> body;
};

// The digest the hashing step made for this chunk, where the chunk is the one it hashed.
std::optional<std::string> known_digest(const UploadProcessor& processor, const db::UploadJob& job, const db::UploadChunk& chunk) {
    if (!processor.chunk_digests || job.chunk_size <= 0 || job.file_hash.empty()) return std::nullopt;
    const std::int64_t offset = static_cast<std::int64_t>(chunk.chunk_order - 1) * job.chunk_size;
    if (chunk.offset_bytes != offset || chunk.size_bytes != std::min(job.chunk_size, job.file_size - offset)) return std::nullopt;
    return processor.chunk_digests->find(job.id, job.file_hash, job.chunk_size, chunk.chunk_order);
}

// One buffer for the whole request, the bytes read straight into it. A read that fails, or
// finds the copy shorter than the plan, marks the chunk failed with its text.
rt::Task<tl::expected<ReadChunk, api::GeneralError>> read_chunk(const UploadProcessor& processor, const db::UploadJob& job,
                                                               db::UploadChunk chunk,
                                                               std::shared_ptr<api::ChunkBody::Buffers> buffers) {
    state::AppState& app = processor.state();
    auto body = std::make_shared<api::ChunkBody>(static_cast<std::uint64_t>(chunk.size_bytes), chunk.chunk_order, "sha384", buffers);
    const std::string path = job.temp_file_path;
    const auto offset = static_cast<std::uint64_t>(chunk.offset_bytes);
    auto reading = rt::run_blocking([path, offset, body, known = known_digest(processor, job, chunk)] {
        return read_chunk_into(path, offset, *body, known);
    });
    auto read = co_await std::move(reading);
    if (!read) {
        release_chunk_after_error(app, chunk.id, read.error());
        co_return step_error(read.error());
    }
    if (*read < static_cast<std::uint64_t>(chunk.size_bytes)) {
        const std::string text = fmt::format("Temp file is shorter than the chunk plan (chunk {} wanted {} bytes, read {})",
                                             chunk.chunk_order, chunk.size_bytes, *read);
        release_chunk_after_error(app, chunk.id, text);
        co_return step_error(text);
    }
    co_return ReadChunk{std::move(chunk), std::move(body)};
}

struct ChunkTask {
    UploadApp app;
    std::shared_ptr<SyncStatusThrottle> throttle;
    std::int32_t job_id = 0;
    std::string session_id;
    ReadChunk read;
};

// Chunks the service holds, by row id, marked done in one transaction.
VoidResult mark_chunks_done(db::DbConnection& conn, const std::vector<std::int32_t>& chunk_ids, rt::Clock::Wall now) {
    for (const std::int32_t id : chunk_ids)
        if (auto marked = db::mark_upload_chunk_done(conn, id, now); !marked) return tl::unexpected(marked.error());
    return {};
}

rt::Task<StepResult> send_upload_chunk(ChunkTask t, RunTasks& run) {
    state::AppState& app = *t.app.state;
    const db::UploadChunk& chunk = t.read.chunk;
    auto token = app.require_access_token();
    if (!token) {
        release_chunk_after_error(app, chunk.id, token.error().message);
        co_return step_error(token.error().message);
    }
    logger.debug("Uploading chunk", {{"job_id", t.job_id}, {"order", chunk.chunk_order}, {"chunk_size", chunk.size_bytes}});
    auto request = api::upload_chunk(*token, t.session_id, *t.read.body);
    auto sent = co_await std::move(request);
    if (!sent) {
        auto error = sent.error().into_general();
        release_chunk_after_error(app, chunk.id, error.text());
        co_return tl::unexpected(std::move(error));
    }
    bool left_to_the_stage = false;
    {
        std::lock_guard lock(run.mutex);
        if (run.closing) {
            run.accepted_unmarked.push_back(chunk.id);
            left_to_the_stage = true;
        }
    }
    if (!left_to_the_stage) {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        auto marked = db::mark_upload_chunk_done(*conn, chunk.id, app.clock().wall_now());
        if (!marked) co_return step_error(marked.error().message);
    }
    emit_sync_status_changed_throttled(*t.throttle);
    co_return StepResult{};
}

rt::Task<void> run_chunk_task(ChunkTask t, rt::AsyncSemaphore::Permit permit, std::shared_ptr<RunTasks> run) {
    const std::int32_t job_id = t.job_id;
    const log::Span span("upload_chunk", {{"job_id", job_id}, {"order", t.read.chunk.chunk_order}});
    std::optional<api::GeneralError> error;
    const char* further = "Further chunk failure";
    try {
        auto sending = send_upload_chunk(std::move(t), *run);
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

std::optional<db::UploadChunk> next_sendable(state::AppState& app, std::int32_t job_id) {
    auto conn = app.get_db_connection();
    if (!conn) return std::nullopt;
    return db::load_next_sendable_upload_chunk(*conn, job_id);
}

Result<std::int64_t> claim(state::AppState& app, std::int32_t chunk_id) {
    auto conn = app.get_db_connection();
    if (!conn) return 0;
    return db::claim_upload_chunk(*conn, chunk_id, app.clock().wall_now());
}

std::string sha384_hex(const char* data, std::size_t size) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data, size, d, &len, EVP_sha384(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[d[i] >> 4]);
        hex.push_back(kHex[d[i] & 15]);
    }
    return hex;
}

constexpr int kChunkHashNice = 10;

// Threads hashing chunks beside the one hashing the whole file.
unsigned chunk_hash_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 1 : std::min(cores - 1, 3u);
}

}  // namespace

tl::expected<std::uint64_t, std::string> read_chunk_into(const std::string& path, std::uint64_t offset, api::ChunkBody& body,
                                                         const std::optional<std::string>& known) {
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
    body.set_hash(known && got == bytes.size() ? *known : sha384_hex(bytes.data(), got));
    return got;
}

tl::expected<CopyDigests, std::string> hash_copy_and_chunks(const std::string& path, std::uint64_t chunk_size) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    // A size that cannot be read leaves the reason to the file's own digest.
    const std::uint64_t count = ec || chunk_size == 0 ? 0 : (size + chunk_size - 1) / chunk_size;
    std::vector<std::string> chunks(count);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::optional<std::string> failure;
    auto hash_chunks = [&] {
        auto fail_with = [&](std::string text) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::move(text);
            stop = true;
        };
        // The file's digest is the one the session waits for: where cores are short these yield
        // to it (the niceness is this thread's own), and they take idle cores at full speed.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kChunkHashNice);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_with("open: " + os_error(errno));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::vector<char> buffer(1 << 20);
        for (std::uint64_t k; !stop && (k = next++) < count;) {
            if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha384(), nullptr) != 1) {
                fail_with("read: digest unavailable");
                break;
            }
            const std::uint64_t end = std::min(size, (k + 1) * chunk_size);
            for (std::uint64_t at = k * chunk_size; at < end;) {
                const ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), end - at), static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail_with("read: " + os_error(errno));
                if (n <= 0) break;  // a copy cut short gives a digest its chunk's read will not match
                EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
                at += static_cast<std::uint64_t>(n);
            }
            unsigned char d[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            EVP_DigestFinal_ex(ctx.get(), d, &len);
            static constexpr char kHex[] = "0123456789abcdef";
            for (unsigned i = 0; i < len; ++i) {
                chunks[k].push_back(kHex[d[i] >> 4]);
                chunks[k].push_back(kHex[d[i] & 15]);
            }
        }
        ::close(fd);
    };
    tl::expected<std::string, std::string> file;
    {
        // A single chunk is the whole file: its digest is the file's.
        std::vector<std::jthread> helpers;
        if (count > 1)
            for (unsigned i = 0; i < std::min<std::uint64_t>(count, chunk_hash_threads()); ++i) helpers.emplace_back(hash_chunks);
        file = state::hash_local_file(path, "sha384");
        if (!file) stop = true;
    }
    if (!file) return tl::unexpected(file.error());
    if (failure) return tl::unexpected(*failure);
    if (count == 1) chunks[0] = *file;
    return CopyDigests{*file, std::move(chunks)};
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
    // The bodies of the run's chunks go round: one per request in flight and the one read ahead.
    auto buffers = std::make_shared<api::ChunkBody::Buffers>(processor.slots->target() + 1);
    std::optional<api::GeneralError> loop_failure;
    std::optional<ReadChunk> ahead;  // read while the chunks before it are on the wire
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        // A pause stops at a chunk boundary: the chunks in flight end, no new one starts.
        if (run->failed() || token.is_cancelled() || !processor.connected() || api::rate_limit_remaining() ||
            processor.paused_by_user())
            break;
        if (!ahead) {
            auto next = next_sendable(app, job.id);
            if (!next) {
                std::lock_guard lock(run->mutex);
                run->closing = true;
                break;
            }
            auto reading = read_chunk(processor, job, std::move(*next), buffers);
            auto read = co_await std::move(reading);
            if (!read) {
                loop_failure = std::move(read.error());
                break;
            }
            ahead = std::move(*read);
            continue;  // the stop conditions again: the read took time
        }
        auto waiting = processor.slots->semaphore().acquire(token);
        auto permit = co_await std::move(waiting);
        // A permit granted as the token was cancelled, or as the user paused, claims nothing more.
        if (!permit || run->failed() || token.is_cancelled() || processor.paused_by_user()) break;
        // Claimed by compare-and-set; when another sender was first the next one is read.
        auto claimed = claim(app, ahead->chunk.id);
        if (!claimed) {
            // A claim the database refuses would find the same chunk again: stop, it is the run's failure.
            loop_failure = api::GeneralError(claimed.error().message);
            break;
        }
        if (*claimed != 1) {
            logger.trace("Chunk taken by another sender, trying the next", {{"job_id", job.id}, {"order", ahead->chunk.chunk_order}});
            ahead.reset();
            continue;
        }
        ChunkTask t{processor.app, processor.throttle, job.id, *job.api_session_id, std::move(*ahead)};
        ahead.reset();
        {
            std::lock_guard lock(run->mutex);
            ++run->running;
        }
        rt::spawn_detached(ex, run_chunk_task(std::move(t), std::move(*permit), run), "upload_chunk");
    }
    ahead.reset();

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
    if (loop_failure) {
        std::lock_guard lock(run->mutex);
        if (run->first) logger.debug("Further chunk failure", {{"job_id", job.id}, {"error", loop_failure->text()}});
        else run->first = std::move(loop_failure);
    }
    std::vector<std::int32_t> unmarked = std::move(run->accepted_unmarked);
    // Accepted chunks are done whatever else the run met; on their own when the job stays here.
    const auto mark_unmarked = [&]() -> VoidResult {
        if (unmarked.empty()) return {};
        auto conn = app.get_db_connection();
        if (!conn) return fail("No DB connection");
        const auto wall = app.clock().wall_now();
        auto marked = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) { return mark_chunks_done(c, unmarked, wall); });
        if (marked) unmarked.clear();
        return marked;
    };
    if (run->first) {
        if (auto marked = mark_unmarked(); !marked)
            logger.debug("Further chunk failure", {{"job_id", job.id}, {"error", marked.error().message}});
        co_return tl::unexpected(std::move(*run->first));
    }

    std::optional<db::UploadChunk> next;
    db::ChunkCounts counts;
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return step_error("No DB connection");
        next = db::load_next_sendable_upload_chunk(*conn, job.id);
        counts = db::count_upload_chunks(*conn, job.id);
        // Unmarked accepted chunks are in flight in the rows; they complete the job with the move on.
        const db::ChunkCounts with_unmarked{counts.total, counts.done + static_cast<std::int64_t>(unmarked.size())};
        if (!unmarked.empty() && !with_unmarked.complete()) {
            conn.reset();
            if (auto marked = mark_unmarked(); !marked) co_return step_error(marked.error().message);
            conn = app.get_db_connection();
            if (!conn) co_return step_error("No DB connection");
        }
        counts = with_unmarked;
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
        if (processor.chunk_digests) processor.chunk_digests->forget(job.id);
        const auto wall = app.clock().wall_now();
        auto moved = transition_upload_job_state(processor, job, {UploadState::Finishing{}},
                                                 [&](db::DbConnection& c) { return mark_chunks_done(c, unmarked, wall); });
        if (!moved) {
            (void)mark_unmarked();
            co_return step_error(moved.error().message);
        }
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
