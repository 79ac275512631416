/*
 * Holds the state that full walks and the incremental tasks share, and answers whether a full walk
 * is called for. Plain values are copied out under a shared lock and changed under an exclusive
 * one. Background work is steered through token slots: a renew installs a fresh token and cancels
 * the displaced one, a stop cancels the token in place. A cycle is bracketed by begin_cycle and
 * end_cycle, with drop_cycle as the way out when it fails.
 */
#include "state/sync_cadence.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "db/helpers/shares.hpp"
#include "state/container_state.hpp"

namespace quilta::state {
namespace {

log::Logger logger("quilta_desktop_lib::state::sync_cadence");

template <class T>
T read_copy(std::shared_mutex& m, const T& value) {
    // The result is built before the lock is released, as locals are destroyed only afterwards.
    // Returning a reference instead would let callers read the value unguarded.
    std::shared_lock lock(m);
    return value;
}

// The displaced token is cancelled: a task holding it would otherwise outlive every later cancel.
rt::CancellationToken renew(std::shared_mutex& m, rt::CancellationToken& slot) {
    rt::CancellationToken fresh;
    rt::CancellationToken displaced;
    {
        std::unique_lock lock(m);
        displaced = std::exchange(slot, fresh);
    }
    // Cancelled after the lock is released, so whatever the cancel sets off can use this slot
    // without waiting for the call. The slot already holds the fresh token by then, so a
    // concurrent cancel reaches the new task.
    displaced.cancel();
    return fresh;
}

// The cancelled token stays in the slot. Work started with a copy of it would be stopped from the
// outset, so a renew has to come before the next start.
void cancel(std::shared_mutex& m, const rt::CancellationToken& slot) {
    std::shared_lock lock(m);
    slot.cancel();
}

}  // namespace

const char* trigger_name(Trigger t) {
    switch (t) {
        case Trigger::Degraded: return "Degraded";
        case Trigger::PendingStrikes: return "PendingStrikes";
        case Trigger::Requested: return "Requested";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Requested";
}

SyncCadence::SyncCadence() : last_activity_map_(std::make_shared<ActivityMap>()) {}

void SyncCadence::set_walk_set(std::set<std::string> ids) {
    std::unique_lock lock(walk_set_mutex_);
    walk_set_ = std::move(ids);
}

bool SyncCadence::is_in_walk_set(const std::string& container_id) const {
    std::shared_lock lock(walk_set_mutex_);
    return walk_set_.count(container_id) > 0;
}

std::set<std::string> SyncCadence::walk_set_snapshot() const { return read_copy(walk_set_mutex_, walk_set_); }

void SyncCadence::record_fast_path_fault(const std::string& reason) {
    std::unique_lock lock(fault_mutex_);
    // Test and store share one exclusive lock, so of two reports arriving together just one is
    // logged and kept.
    if (fast_path_fault_) return;
    logger.info("Fast path reported a fault — next full sync will not be deferred", {{"reason", reason}});
    fast_path_fault_ = reason;
}

std::optional<std::string> SyncCadence::take_fast_path_fault() {
    std::unique_lock lock(fault_mutex_);
    // Read and cleared in one step: a fault recorded later is kept for the next take instead of
    // being wiped with this one.
    return std::exchange(fast_path_fault_, std::nullopt);
}

void SyncCadence::request_full_walk(const std::string& reason) {
    // The exchange lets one caller through per raised flag; the reasons of later callers are not
    // logged until the flag has been lowered again.
    if (full_walk_requested.exchange(true)) return;
    logger.info("Full walk requested — the next tick will not be deferred", {{"reason", reason}});
}

// Only looks: neither the request flag nor the fault is cleared here, so asking twice gives the
// same answer until someone lowers the flag or takes the fault.
std::optional<Trigger> SyncCadence::full_walk_reason(const std::function<std::optional<bool>()>& pending_strikes) const {
    if (full_walk_requested.load()) return Trigger::Requested;
    {
        std::shared_lock lock(fault_mutex_);
        if (fast_path_fault_) return Trigger::Degraded;
    }
    // The fault lock is already released here, so the callback may be slow or call back into this
    // object. No answer and an answer of false both yield no trigger.
    if (!pending_strikes) return std::nullopt;
    auto pending = pending_strikes();
    if (pending && *pending) return Trigger::PendingStrikes;
    return std::nullopt;
}

std::optional<rt::Clock::Mono> SyncCadence::get_last_full_walk() const {
    return read_copy(last_full_walk_mutex_, last_full_walk_);
}

void SyncCadence::set_last_full_walk(rt::Clock::Mono at) {
    std::unique_lock lock(last_full_walk_mutex_);
    last_full_walk_ = at;
}

std::set<std::string> SyncCadence::rotation_walked_snapshot() const { return read_copy(rotation_mutex_, rotation_walked_); }

void SyncCadence::update_rotation_walked(bool round_completed, const std::set<std::string>& slice) {
    std::unique_lock lock(rotation_mutex_);
    // A completed round drops the final slice too. With {a, b} walked and slice {c}, an unfinished
    // round leaves {a, b, c}, a completed one leaves the set empty.
    if (round_completed) rotation_walked_.clear();
    else rotation_walked_.insert(slice.begin(), slice.end());
}

void SyncCadence::cancel_long_poll_cohort() const { cancel(long_poll_token_mutex_, long_poll_token_); }
rt::CancellationToken SyncCadence::renew_long_poll_cancel_token() { return renew(long_poll_token_mutex_, long_poll_token_); }

void SyncCadence::set_long_poll_cohort_members(std::set<LongPollTarget> members) {
    std::unique_lock lock(members_mutex_);
    long_poll_members_ = std::move(members);
}

std::set<LongPollTarget> SyncCadence::get_long_poll_cohort_members() const {
    return read_copy(members_mutex_, long_poll_members_);
}

void SyncCadence::cancel_events_poll_task() const { cancel(events_token_mutex_, events_poll_token_); }
rt::CancellationToken SyncCadence::renew_events_poll_token() { return renew(events_token_mutex_, events_poll_token_); }
void SyncCadence::cancel_dirty_worker_task() const { cancel(dirty_token_mutex_, dirty_worker_token_); }
rt::CancellationToken SyncCadence::renew_dirty_worker_token() { return renew(dirty_token_mutex_, dirty_worker_token_); }
rt::CancellationToken SyncCadence::renew_listing_retry_token() { return renew(listing_retry_mutex_, listing_retry_token_); }

// Does not take incremental_restart_lock_, so a restart may be under way while this runs; the stop
// count is how that cycle learns of it.
void SyncCadence::stop_incremental_machinery() {
    // Counted first: a cycle that renews a token after this cancel sees the count and cancels it.
    incremental_stops_.fetch_add(1);
    cancel_long_poll_cohort();
    cancel_events_poll_task();
    cancel_dirty_worker_task();
    cancel(listing_retry_mutex_, listing_retry_token_);
}

// Starts during an owned cycle collapse into one rerun: A gets true, B and C get false, A's first
// end_cycle answers true and its second answers false, unless another start came in between.
bool SyncCadence::begin_cycle() {
    std::lock_guard lock(cycle_mutex_);
    if (cycle_owned_) {
        cycle_again_ = true;
        return false;
    }
    cycle_owned_ = true;
    return true;
}

bool SyncCadence::end_cycle() {
    std::lock_guard lock(cycle_mutex_);
    // Checking for a remembered start and giving up ownership happen under one lock. Otherwise a
    // start could slip in between, be told false, and never be run.
    if (std::exchange(cycle_again_, false)) return true;
    cycle_owned_ = false;
    return false;
}

void SyncCadence::drop_cycle() {
    std::lock_guard lock(cycle_mutex_);
    cycle_owned_ = cycle_again_ = false;
}

void SyncCadence::set_events_cursor(std::optional<std::string> cursor) {
    std::unique_lock lock(cursor_mutex_);
    events_cursor_ = std::move(cursor);
}

std::optional<std::string> SyncCadence::get_events_cursor() const { return read_copy(cursor_mutex_, events_cursor_); }

rt::Task<void> SyncCadence::rebuild_activity_map(std::string fallback, db::DbConnection& conn) {
    // Rows are gathered before the map's lock is requested, so long polls are not kept waiting on
    // the queries, and conn is not used after the suspension below.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (auto rows = load_string_pair_rows(conn, "SELECT workspace_id, last_sync_activity FROM workspaces WHERE user_status = 'joined'")) {
        for (auto& [id, activity] : *rows) pairs.emplace_back(std::move(id), activity ? *activity : fallback);
    } else {
        logger.error("Failed to query workspace IDs for activity map", {{"error", rows.error().message}});
    }
    if (auto shares = db::load_external_shares(conn)) {
        for (auto& share : *shares) pairs.emplace_back(share.share_id, share.last_sync_activity ? *share.last_sync_activity : fallback);
    } else {
        logger.error("Failed to query external shares for activity map", {{"error", shares.error().message}});
    }
    // This copy keeps the map alive across the suspension; declared before the guard, it also
    // outlives the guard's release.
    auto map = last_activity_map_;
    auto guard = co_await map->lock.write();
    // Clear and refill happen under one write guard, so readers see the old map or the new one,
    // never a partial one. Containers whose query failed are absent afterwards.
    map->entries.clear();
    for (auto& [id, activity] : pairs) map->entries.insert_or_assign(std::move(id), std::move(activity));
    logger.debug("Seeded last-activity map", {{"count", static_cast<std::uint64_t>(map->entries.size())}});
}

}  // namespace quilta::state
