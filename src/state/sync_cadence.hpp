// How the remote-change machinery and the periodic full walk coordinate: the walk set, the last
// full walk and rotation, fast-path faults and full-walk requests, the cancellation tokens of the
// long-poll cohort, events poll and dirty worker, the events cursor and the last-activity map the
// long polls send. Every field is synchronised on its own; no operation holds two locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "db/connection.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::state {

// Why the next full walk may not be deferred.
enum class Trigger { Degraded, PendingStrikes, Requested };
const char* trigger_name(Trigger t);

// One container watched by a long poll.
struct LongPollTarget {
    enum class Kind : std::uint8_t { Workspace, Share };
    Kind kind = Kind::Workspace;
    std::string id;
    bool is_share() const { return kind == Kind::Share; }
    auto operator<=>(const LongPollTarget&) const = default;
};

// The last known activity stamp per container; shared with the long-poll tasks.
struct ActivityMap {
    rt::AsyncRwLock lock;
    std::map<std::string, std::string> entries;  // guarded by lock
};

class SyncCadence {
public:
    SyncCadence();

    // Walk set.
    void set_walk_set(std::set<std::string> ids);
    bool is_in_walk_set(const std::string& container_id) const;
    std::set<std::string> walk_set_snapshot() const;

    // Fast-path fault: the first reason since the last walk took it wins.
    void record_fast_path_fault(const std::string& reason);
    std::optional<std::string> take_fast_path_fault();
    void request_full_walk(const std::string& reason);

    // Requested, then Degraded, then PendingStrikes. `pending_strikes` answers none when no
    // database connection is available, else whether a workspace or share has pending strikes;
    // it is asked only when neither of the first two holds.
    std::optional<Trigger> full_walk_reason(const std::function<std::optional<bool>()>& pending_strikes) const;

    std::optional<rt::Clock::Mono> get_last_full_walk() const;
    void set_last_full_walk(rt::Clock::Mono at);
    std::set<std::string> rotation_walked_snapshot() const;
    void update_rotation_walked(bool round_completed, const std::set<std::string>& slice);

    // Long-poll cohort, events poll and dirty worker tokens: cancel needs the read lock only;
    // renew installs a fresh token, cancels the one it displaces and returns the fresh one.
    void cancel_long_poll_cohort() const;
    rt::CancellationToken renew_long_poll_cancel_token();
    void set_long_poll_cohort_members(std::set<LongPollTarget> members);
    std::set<LongPollTarget> get_long_poll_cohort_members() const;
    void cancel_events_poll_task() const;
    rt::CancellationToken renew_events_poll_token();
    void cancel_dirty_worker_task() const;
    rt::CancellationToken renew_dirty_worker_token();
    // The soon retry of a cycle whose listings failed; a stop cancels it with the three above.
    rt::CancellationToken renew_listing_retry_token();

    void set_events_cursor(std::optional<std::string> cursor);
    std::optional<std::string> get_events_cursor() const;

    // Reseeds the last-activity map from the joined workspaces and the external shares; a null
    // activity takes `fallback`. Query failures are logged and skipped; the map is always reseeded.
    rt::Task<void> rebuild_activity_map(std::string fallback, db::DbConnection& conn);
    const std::shared_ptr<ActivityMap>& last_activity_map() const { return last_activity_map_; }

    // Held across a cancel-then-start of the cohort, events poll and dirty worker, so two
    // restarts never interleave (one would leave a task started with a token nobody holds).
    rt::AsyncMutex& incremental_restart_lock() { return incremental_restart_lock_; }
    // Logout and exit end the three and count a stop: a cycle still running when one came does
    // not start them again (it compares the count with the one it began under).
    void stop_incremental_machinery();
    std::uint64_t incremental_stops() const { return incremental_stops_.load(); }

    // One cycle at a time. The first start owns the cycle; a start while it is owned is
    // remembered, and the owner runs once more when it ends: end_cycle then answers true and
    // keeps the ownership. drop_cycle lets go of it and of what was remembered (a cycle that
    // threw or was abandoned).
    bool begin_cycle();
    bool end_cycle();
    void drop_cycle();

    std::atomic<std::uint32_t> clean_streak{0};
    std::atomic<std::uint32_t> stalled_polls{0};
    std::atomic<bool> sync_running{false};
    std::atomic<bool> sync_paused_by_user{false};
    std::atomic<bool> full_walk_requested{false};
    // Cycles in a row with a failed listing; the retry waits longer after each.
    std::atomic<std::uint32_t> failed_listing_cycles{0};

private:
    mutable std::mutex cycle_mutex_;
    bool cycle_owned_ = false;  // guarded by cycle_mutex_
    bool cycle_again_ = false;  // guarded by cycle_mutex_
    rt::AsyncMutex incremental_restart_lock_;
    std::atomic<std::uint64_t> incremental_stops_{0};
    std::shared_ptr<ActivityMap> last_activity_map_;
    mutable std::shared_mutex walk_set_mutex_;
    std::set<std::string> walk_set_;
    mutable std::shared_mutex fault_mutex_;
    std::optional<std::string> fast_path_fault_;
    mutable std::shared_mutex last_full_walk_mutex_;
    std::optional<rt::Clock::Mono> last_full_walk_;
    mutable std::shared_mutex rotation_mutex_;
    std::set<std::string> rotation_walked_;
    mutable std::shared_mutex long_poll_token_mutex_;
    rt::CancellationToken long_poll_token_;
    mutable std::shared_mutex members_mutex_;
    std::set<LongPollTarget> long_poll_members_;
    mutable std::shared_mutex events_token_mutex_;
    rt::CancellationToken events_poll_token_;
    mutable std::shared_mutex cursor_mutex_;
    std::optional<std::string> events_cursor_;
    mutable std::shared_mutex dirty_token_mutex_;
    rt::CancellationToken dirty_worker_token_;
    mutable std::shared_mutex listing_retry_mutex_;
    rt::CancellationToken listing_retry_token_;
};

}  // namespace quilta::state
