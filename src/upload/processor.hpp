// The upload processor's record: what every step of the pipeline takes. Apart from the
// application handle every field is shared, so copies of the record see one processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_filter/watcher.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/sync.hpp"
#include "state/container_state.hpp"
#include "upload/state.hpp"

namespace quilta::state { class AppState; }

namespace quilta::upload {

// How a token refresh after an authentication refusal ended.
enum class UploadAuthRefresh { Refreshed, NotPossible, Transient };

// The kinds of node a placeholder completion names.
using CompletionKind = cloud_filter::CompletionKind;

// What the pipeline needs of the areas that themselves build on it (the mutation queue, the
// placeholder layer, the sync notices, the session). An empty member is a step skipped.
struct UploadServices {
    // Single-flight refresh of the token the failed request carried.
    std::function<rt::Task<UploadAuthRefresh>(std::string failed_access_token)> refresh_auth;
    // Queues the server delete of a node, on the caller's connection and transaction.
    std::function<VoidResult(db::DbConnection&, std::string_view container_type, std::string_view container_id,
                             std::string_view node_kind, std::string_view node_id)>
        enqueue_delete;
    // After a new file was placed: the rename or move the user made meanwhile, by its real id.
    std::function<VoidResult(db::DbConnection&, std::string_view container_type, std::string_view container_id,
                             std::string_view real_id, std::string_view temp_id, std::string_view placed_name,
                             std::string_view placed_parent)>
        reconcile_placement;
    // The full-resync notice to the sync cycle.
    std::function<void()> notify_full_resync;
    // Tells the placeholder layer that the node with this local id is in sync (dropped when no
    // provider is connected).
    std::function<void(std::string local_id, CompletionKind kind)> complete_placeholder;
    // The organisation's credit usage after a placement.
    std::function<rt::Task<void>(std::string org_id)> refresh_org_credits;
};

// What the pipeline reaches of the application: the shared state, the front end's events
// (none where nobody listens) and the neighbours' services.
struct UploadApp {
    std::shared_ptr<state::AppState> state;
    std::function<void(std::string_view event)> emit;
    UploadServices services;
};

// The ids of the jobs whose driver is running.
class UploadClaims {
public:
    // False when the id is claimed already.
    bool insert(std::int32_t id);
    void remove(std::int32_t id);
    bool contains(std::int32_t id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<std::int32_t> ids_;
};

// A driver's hold on its job; dropping it gives the id back.
class UploadClaim {
public:
    UploadClaim(std::shared_ptr<UploadClaims> claims, std::int32_t id) : claims_(std::move(claims)), id_(id) {}
    UploadClaim(UploadClaim&& o) noexcept : claims_(std::move(o.claims_)), id_(o.id_) {}
    UploadClaim& operator=(UploadClaim&&) = delete;
    ~UploadClaim() {
        if (claims_) claims_->remove(id_);
    }
    std::int32_t id() const { return id_; }

private:
    std::shared_ptr<UploadClaims> claims_;
    std::int32_t id_;
};

// The slot pool: every chunk request in flight, of any job, holds one permit. The count follows
// the configured concurrency (0 counts as 1); shrinking takes only free permits.
class UploadSlots {
public:
    explicit UploadSlots(std::shared_ptr<std::atomic<std::uint32_t>> configured);
    rt::AsyncSemaphore& semaphore() { return semaphore_; }
    std::uint32_t target() const;
    // Moves the applied count toward the configured value: adds the missing permits, or takes
    // out as many surplus ones as are free now (the rest on a later call).
    void apply_configured();
    std::uint32_t applied() const;

private:
    std::shared_ptr<std::atomic<std::uint32_t>> configured_;
    rt::AsyncSemaphore semaphore_;
    mutable std::mutex applied_mutex_;
    std::uint32_t applied_ = 0;
};

// "sync-status-changed" at most once per 250 ms from the chunk stage.
struct SyncStatusThrottle {
    UploadApp app;
    std::mutex mutex;
    std::optional<rt::Clock::Mono> last;
};

// One asynchronous lock per container: finalisations of one workspace or share run one at a time.
class FinalizeLocks {
public:
    std::shared_ptr<rt::AsyncMutex> for_container(const state::ContainerKey& key);

private:
    std::mutex mutex_;
    std::unordered_map<state::ContainerKey, std::shared_ptr<rt::AsyncMutex>, state::ContainerKeyHash> locks_;
};

// Real ids of files placed whose job row is not yet gone: the next run of the job repeats only
// its cleanup instead of placing the file a second time, and the container's next placements
// know these files for others' before the rows say so.
class PlacedUploads {
public:
    void remember(std::int32_t job_id, std::string real_id);
    std::optional<std::string> find(std::int32_t job_id) const;
    // Whether a job other than `job_id` placed the file `real_id`.
    bool placed_by_other(std::string_view real_id, std::int32_t job_id) const;
    void forget(std::int32_t job_id);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, std::string> ids_;
};

// The chunks' digests the hashing step made alongside the whole file's, so the chunk stage reads
// and sends without hashing again. They hold for the file digest and chunk size they were made
// with: the same digest is the same bytes, so a plan redone for that content finds them still.
class ChunkDigests {
public:
    void remember(std::int32_t job_id, std::string file_hash, std::int64_t chunk_size, std::vector<std::string> digests);
    // The digest of chunk `order` (from 1), if known for this content and chunk size.
    std::optional<std::string> find(std::int32_t job_id, std::string_view file_hash, std::int64_t chunk_size,
                                    std::int32_t order) const;
    void forget(std::int32_t job_id);

private:
    struct Entry {
        std::string file_hash;
        std::int64_t chunk_size = 0;
        std::vector<std::string> digests;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, Entry> jobs_;
};

struct UploadProcessor;

// Ends a job whose work is over (removes its staged copy and row); the hashing step calls it for
// an upload that needs no sending, without a placed file id.
using CleanupUploadJob =
    std::function<rt::Task<VoidResult>(const UploadProcessor&, db::UploadJob, std::optional<std::string> real_file_id)>;

struct UploadProcessor {
    UploadApp app;
    std::shared_ptr<rt::WakeSignal> wake;
    std::shared_ptr<std::atomic<std::uint32_t>> concurrency;
    std::shared_ptr<UploadClaims> claims;
    std::shared_ptr<UploadSlots> slots;
    std::shared_ptr<SyncStatusThrottle> throttle;
    std::shared_ptr<FinalizeLocks> finalize_locks;
    CleanupUploadJob cleanup;
    std::shared_ptr<PlacedUploads> placed;
    std::shared_ptr<ChunkDigests> chunk_digests;
    // The id of the job the last dispatch claimed: the next pass starts after it, so jobs that
    // keep waiting in their step do not take the first slots at every pass.
    std::shared_ptr<std::atomic<std::int32_t>> last_dispatched;

    state::AppState& state() const { return *app.state; }
    // True while the service is reachable (the application's connectivity record).
    bool connected() const;
    // True while the user's Pause holds sync: nothing is dispatched and no chunk starts.
    bool paused_by_user() const;
    // The processor's run loop until `token` is cancelled (upload_processor_run).
    rt::Task<void> run(rt::CancellationToken token) const;
};

// A record over the application's shared state: its wake handle (installed in the state too),
// its concurrency setting and connectivity record, empty claims and locks, slots at the current
// concurrency.
// The cleanup defaults to cleanup_upload_job.
UploadProcessor make_upload_processor(UploadApp app, CleanupUploadJob cleanup = {});

// Writes the state and its category into the job's row while its state text is still the one the
// record was read with (a state another writer set meanwhile, or a row deleted, stays as it is:
// then nothing else happens and the driver's re-read decides), then (for Failed) releases the job's
// pending content stamp, logs, sends "sync-status-changed" and wakes the processor. "No DB
// connection", or the write's error, changes nothing else.
VoidResult transition_upload_job_state(const UploadProcessor& processor, const db::UploadJob& job, UploadState next);

// The same move with the step's own writes before it, in one transaction: one commit where each
// write was one. A failing write or state write rolls both back and is returned; a state another
// writer set meanwhile keeps the step's writes, as separate commits would have.
VoidResult transition_upload_job_state(const UploadProcessor& processor, const db::UploadJob& job, UploadState next,
                                       const std::function<VoidResult(db::DbConnection&)>& writes_first);

}  // namespace quilta::upload
