/*
 * Builds the pipeline's shared record and keeps the tables its steps consult: claimed jobs, slot
 * permits, container locks, placed files and chunk digests. Each table has its own mutex, held for
 * a single operation. Job state moves through transition_upload_job_state, which replaces the
 * stored text if it still matches the caller's record, then sends the event and wakes the
 * processor. A caller therefore needs a freshly read job for each move.
 */
#include "upload/processor.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "db/transaction.hpp"
#include "state/app_state.hpp"
#include "upload/finalize.hpp"
#include "upload/support.hpp"

namespace quilta::upload {
namespace {
const log::Logger logger("quilta_desktop_lib::upload::pipeline");

std::uint32_t at_least_one(std::uint32_t n) { return std::max<std::uint32_t>(n, 1); }
}  // namespace

bool UploadClaims::insert(std::int32_t id) {
    std::lock_guard lock(mutex_);
    // The set reports whether the id was new, so test and claim share one lock and two callers
    // cannot both win a job.
    return ids_.insert(id).second;
}
void UploadClaims::remove(std::int32_t id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
}
bool UploadClaims::contains(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}
std::size_t UploadClaims::size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
}

UploadSlots::UploadSlots(std::shared_ptr<std::atomic<std::uint32_t>> configured)
    : configured_(std::move(configured)), semaphore_(at_least_one(configured_->load())), applied_(at_least_one(configured_->load())) {}

std::uint32_t UploadSlots::target() const { return at_least_one(configured_->load()); }

// applied_ records the permits the pool really has, so a later call takes up an unfinished shrink.
// With 4 applied, 2 wanted and one free, remove_free(2) yields 1 and applied_ becomes 3. The mutex
// spans comparison and change, or two callers could add the same difference twice.
void UploadSlots::apply_configured() {
    std::lock_guard lock(applied_mutex_);
    const std::uint32_t want = target();
    if (want > applied_) {
        semaphore_.add(want - applied_);
        applied_ = want;
    } else if (want < applied_) {
        applied_ -= static_cast<std::uint32_t>(semaphore_.remove_free(applied_ - want));
    }
}

std::uint32_t UploadSlots::applied() const {
    std::lock_guard lock(applied_mutex_);
    return applied_;
}

std::shared_ptr<rt::AsyncMutex> FinalizeLocks::for_container(const state::ContainerKey& key) {
    std::lock_guard lock(mutex_);
    // slot refers to the map's own entry, so filling it shares the lock with later callers of the
    // same key.
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    return slot;
}

bool UploadProcessor::connected() const { return app.state->connectivity->online.load(); }

bool UploadProcessor::paused_by_user() const { return app.state->cadence.sync_paused_by_user.load(); }

void PlacedUploads::remember(std::int32_t job_id, std::string real_id) {
    std::lock_guard lock(mutex_);
    ids_[job_id] = std::move(real_id);
}
std::optional<std::string> PlacedUploads::find(std::int32_t job_id) const {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(job_id);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}
bool PlacedUploads::placed_by_other(std::string_view real_id, std::int32_t job_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(ids_.begin(), ids_.end(), [&](const auto& e) { return e.first != job_id && e.second == real_id; });
}
void PlacedUploads::forget(std::int32_t job_id) {
    std::lock_guard lock(mutex_);
    ids_.erase(job_id);
}

// Digests are a saving, not a record: a table that grew past this (jobs that never reached their
// chunks) is dropped whole and its chunks hashed again when they are sent.
constexpr std::size_t kChunkDigestJobs = 4096;

void ChunkDigests::remember(std::int32_t job_id, std::string file_hash, std::int64_t chunk_size, std::vector<std::string> digests) {
    std::lock_guard lock(mutex_);
    // A known job replaces its entry without growth, so it never triggers the clearing. At 4096
    // entries an unknown id empties the table and becomes its single entry.
    if (jobs_.size() >= kChunkDigestJobs && !jobs_.count(job_id)) jobs_.clear();
    jobs_[job_id] = Entry{std::move(file_hash), chunk_size, std::move(digests)};
}
std::optional<std::string> ChunkDigests::find(std::int32_t job_id, std::string_view file_hash, std::int64_t chunk_size,
                                              std::int32_t order) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job_id);
    // Hash and chunk size must both match, since another size cuts the file at other places. order
    // is tested against 1 before the cast, which would turn a negative into a huge index. With
    // three digests, order 3 reads index 2 and order 4 finds nothing.
    if (it == jobs_.end() || it->second.file_hash != file_hash || it->second.chunk_size != chunk_size || order < 1 ||
        static_cast<std::size_t>(order) > it->second.digests.size())
        return std::nullopt;
    return it->second.digests[static_cast<std::size_t>(order) - 1];
}
void ChunkDigests::forget(std::int32_t job_id) {
    std::lock_guard lock(mutex_);
    jobs_.erase(job_id);
}

UploadProcessor make_upload_processor(UploadApp app, CleanupUploadJob cleanup) {
    UploadProcessor p;
    p.wake = std::make_shared<rt::WakeSignal>();
    app.state->set_upload_processor_wake(p.wake);
    p.concurrency = app.state->upload_concurrency;
    p.claims = std::make_shared<UploadClaims>();
    p.slots = std::make_shared<UploadSlots>(p.concurrency);
    p.throttle = std::make_shared<SyncStatusThrottle>();
    p.throttle->app = app;
    p.finalize_locks = std::make_shared<FinalizeLocks>();
    p.cleanup = cleanup ? std::move(cleanup) : CleanupUploadJob(cleanup_upload_job);
    p.placed = std::make_shared<PlacedUploads>();
    p.chunk_digests = std::make_shared<ChunkDigests>();
    p.last_dispatched = std::make_shared<std::atomic<std::int32_t>>(0);
    // Moved last, because the lines above still read app.state and copy app into the throttle.
    p.app = std::move(app);
    return p;
}

VoidResult transition_upload_job_state(const UploadProcessor& processor, const db::UploadJob& job, UploadState next) {
    return transition_upload_job_state(processor, job, std::move(next), nullptr);
}

VoidResult transition_upload_job_state(const UploadProcessor& processor, const db::UploadJob& job, UploadState next,
                                       const std::function<VoidResult(db::DbConnection&)>& writes_first) {
    state::AppState& app = processor.state();
    std::optional<db::DbConnection> conn = app.get_db_connection();
    if (!conn) return fail("No DB connection");
    const std::string text = upload_state_to_json(next);
    auto write_state = [&](db::DbConnection& c) {
        return db::update_upload_job_state_if(c, job.id, job.state_json, text, status_category_for_state(next), app.clock().wall_now());
    };
    // The lambda's return type is spelled out because its two returns differ: an unexpected error
    // and the write's own result. Without writes_first the single update needs no transaction.
    auto written = writes_first ? db::run_immediate_transaction(*conn,
                                                                [&](db::DbConnection& c) -> decltype(write_state(c)) {
                                                                    if (auto w = writes_first(c); !w) return tl::unexpected(w.error());
                                                                    return write_state(c);
                                                                })
                                : write_state(*conn);
    if (!written) return tl::unexpected(written.error());
    conn.reset();
    // No row matched the old state text. That counts as success, and returning here keeps the
    // steps below from acting on a job another writer has moved.
    if (*written == 0) {
        logger.debug("Job state changed elsewhere; transition dropped", {{"job_id", job.id}, {"new_state", text}});
        return {};
    }
    if (next.is<UploadState::Failed>()) release_pending_content(app, job, false);
    logger.debug("Job state transitioned", {{"job_id", job.id}, {"new_state", text}});
    if (processor.app.emit) processor.app.emit("sync-status-changed");
    processor.wake->notify();
    return {};
}

}  // namespace quilta::upload
