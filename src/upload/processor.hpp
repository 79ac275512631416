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

// What the pipeline reaches of the application: the shared state and the front end's events
// (none where nobody listens).
struct UploadApp {
    std::shared_ptr<state::AppState> state;
    std::function<void(std::string_view event)> emit;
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

    state::AppState& state() const { return *app.state; }
    // True while the service is reachable (the application's connectivity record).
    bool connected() const;
};

// A record over the application's shared state: its wake handle (installed in the state too),
// its concurrency setting and connectivity record, empty claims and locks, slots at the current
// concurrency.
UploadProcessor make_upload_processor(UploadApp app, CleanupUploadJob cleanup = {});

// Writes the state and its category into the job's row, then (for Failed) releases the job's
// pending content stamp, logs, sends "sync-status-changed" and wakes the processor. "No DB
// connection", or the write's error, changes nothing else.
VoidResult transition_upload_job_state(const UploadProcessor& processor, const db::UploadJob& job, UploadState next);

}  // namespace quilta::upload
