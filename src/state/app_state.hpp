// The one shared state record of the program. Every field group has its own lock (blocking
// locks held only for in-memory work, never across a suspension point); the token-refresh lock
// and the last-activity map are the runtime's async locks. Created once at start-up and never
// replaced; reached from runtime workers and placeholder callback threads alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/timers.hpp"
#include "db/connection.hpp"
#include "quilta/api/access_token.hpp"
#include "quilta/api/connectivity.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/sync.hpp"
#include "state/container_state.hpp"
#include "state/credit_usage.hpp"
#include "state/sync_cadence.hpp"

namespace quilta::state {

class DirtyMarks;  // state/dirty_marks.hpp

struct AuthSession {
    std::string access_token;
    std::chrono::system_clock::time_point expires_at;
    std::string user_id;
    std::string user_email;
    std::string refresh_token;  // may be empty when none was stored
    bool operator==(const AuthSession&) const = default;
};

struct RefreshMemory {
    std::optional<std::string> revoked_refresh_token;
    std::optional<std::pair<std::string, rt::Clock::Mono>> last_transient_failure;
};

struct MountState {
    enum class Kind { Unmounted, Mounting, Mounted, Error };
    Kind kind = Kind::Unmounted;
    std::string mount_path;                          // Mounted
    std::chrono::system_clock::time_point mounted_at;  // Mounted
    std::string message;                             // Error

    static MountState unmounted() { return {}; }
    static MountState mounting() { return {Kind::Mounting, {}, {}, {}}; }
    static MountState mounted(std::string path, std::chrono::system_clock::time_point at) { return {Kind::Mounted, std::move(path), at, {}}; }
    static MountState error(std::string message) { return {Kind::Error, {}, {}, std::move(message)}; }
    bool operator==(const MountState&) const = default;

    // "Unmounted", "Mounting", {"Mounted":{"mount_path":..,"mounted_at":RFC 3339 Z}}, {"Error":{"message":..}}
    std::string to_json() const;
};

// The connected provider as the state sees it; releasing it disconnects.
class ProviderHandle {
public:
    virtual ~ProviderHandle() = default;
};

struct UploadLimits {
    std::uint64_t max_size = 0;
    std::uint64_t chunk_size = 0;
};

class AppState : public api::AccessTokenSource {
public:
    explicit AppState(std::shared_ptr<rt::Clock> clock = rt::Clock::system(), std::uint32_t max_concurrent_uploads = 1);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    rt::Clock& clock() const { return *clock_; }

    // Login session.
    std::optional<AuthSession> get_auth_session() const;
    // "No auth token available" when logged out.
    Result<std::string> require_access_token() const override;
    // Installs `next` only when the current session equals `expected` (none equals none).
    bool replace_auth_session_if_unchanged(const std::optional<AuthSession>& expected, std::optional<AuthSession> next);
    void clear_auth_session();

    // Token refresh coordination: the lock has no data; whoever holds its guard refreshes.
    rt::AsyncMutex& refresh_lock() { return refresh_lock_; }
    template <class F>
    decltype(auto) with_refresh_memory(F&& fn) {
        std::lock_guard lock(refresh_memory_mutex_);
        return fn(refresh_memory_);
    }
    void clear_refresh_memory();

    // Timers. Starting goes through base::start_timer, whose check-and-insert is one step.
    base::TimerTable& timers() { return timers_; }
    bool has_timer(const base::TimerKind& kind) const { return timers_.has_timer(kind); }
    Result<rt::CancellationToken> try_insert_timer(const base::TimerKind& kind) { return timers_.try_insert_timer(kind); }
    void cancel_timer(const base::TimerKind& kind) { timers_.cancel_timer(kind); }
    void cancel_all_timers() { timers_.cancel_all_timers(); }

    // Mount state.
    MountState read_mount_state() const;
    void set_mount_state(MountState value);

    // Database pool. get_db_connection waits up to the pool's check-out limit and gives none
    // on any failure (callers word their own "No database connection").
    void set_db_pool(db::DbPool pool);
    void clear_db_pool();
    std::optional<db::DbConnection> get_db_connection() const;
    // Every install or drop of the pool starts a new generation. Work that outlives a logout
    // binds the generation it began under and checks out through it: after a logout, and after
    // the next login, it gets none instead of the next user's database.
    std::uint64_t db_generation() const;
    std::optional<db::DbConnection> get_db_connection_of(std::uint64_t generation) const;

    // Provider.
    void set_provider(std::unique_ptr<ProviderHandle> handle);
    std::unique_ptr<ProviderHandle> take_provider();
    bool is_provider_connected() const;

    // Upload tracking.
    void set_upload_processor_wake(std::shared_ptr<rt::WakeSignal> signal);
    void wake_upload_processor() const;
    void cache_upload_limits(const std::string& job_id, std::uint64_t max_size, std::uint64_t chunk_size);
    std::optional<std::uint64_t> cached_upload_max_size(const std::string& job_id) const;
    std::optional<std::uint64_t> cached_upload_chunk_size(const std::string& job_id) const;
    void forget_upload_job_tracking(const std::string& job_id);
    void clear_upload_tracking();

    // Processor group: start_processors swaps the flag and installs a fresh token; logout
    // cancels it and resets the flag.
    std::atomic<bool> processor_group_running{false};
    rt::CancellationToken processor_group_token() const;
    void install_processor_group_token(rt::CancellationToken token);

    // Shared records held by reference.
    const std::shared_ptr<api::ConnectivityState> connectivity = std::make_shared<api::ConnectivityState>();
    const std::shared_ptr<std::atomic<std::uint32_t>> upload_concurrency;
    const std::shared_ptr<rt::WakeSignal> events_poll_wake = std::make_shared<rt::WakeSignal>();
    // The one record of what must be listed again; logout empties it.
    const std::shared_ptr<DirtyMarks> dirty_marks;

    // Field groups of their own.
    ContainerState container_state;
    SyncCadence cadence;
    CreditUsageState credits;

private:
    std::shared_ptr<rt::Clock> clock_;

    mutable std::shared_mutex session_mutex_;
    std::optional<AuthSession> session_;

    rt::AsyncMutex refresh_lock_;
    std::mutex refresh_memory_mutex_;
    RefreshMemory refresh_memory_;

    base::TimerTable timers_;

    mutable std::shared_mutex mount_mutex_;
    MountState mount_state_;

    mutable std::shared_mutex pool_mutex_;
    std::optional<db::DbPool> pool_;
    std::uint64_t pool_generation_ = 0;  // guarded by pool_mutex_

    mutable std::shared_mutex provider_mutex_;
    std::unique_ptr<ProviderHandle> provider_;

    mutable std::shared_mutex wake_mutex_;
    std::shared_ptr<rt::WakeSignal> upload_wake_;

    mutable std::shared_mutex upload_limits_mutex_;
    std::unordered_map<std::string, UploadLimits> upload_limits_;

    mutable std::shared_mutex processor_mutex_;
    rt::CancellationToken processor_group_token_;
};

}  // namespace quilta::state
