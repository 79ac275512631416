/*
 * Gives concurrent callers access to the session, mount state, database pool, provider, upload
 * limits and processor token. Each accessor takes the lock of its own group, copies or moves the
 * value and lets go, so callers never receive a reference into guarded data here. No function in
 * this code takes two of these locks, which leaves no lock order to keep. Changes that span groups
 * are therefore several separate steps, and other threads can see the states between them.
 */
#include "state/app_state.hpp"

#include "state/dirty_marks.hpp"

#include <nlohmann/json.hpp>

#include "json/time.hpp"

namespace quilta::state {
namespace {

// A missing pool and a failed check-out both become an empty result, and the pool's error is
// dropped. The caller must hold pool_mutex_, since the pool is passed by reference.
std::optional<db::DbConnection> check_out(const std::optional<db::DbPool>& pool) {
    if (!pool) return std::nullopt;
    auto conn = pool->get();
    if (!conn) return std::nullopt;
    return std::move(*conn);
}

}  // namespace

std::string MountState::to_json() const {
    // Assigning a string makes the whole document a JSON string, so Unmounted is dumped with its
    // quotes, while the bracket access turns the empty value into an object. The ordered type
    // keeps mount_path ahead of mounted_at.
    nlohmann::ordered_json j;
    switch (kind) {
        case Kind::Unmounted: j = "Unmounted"; break;
        case Kind::Mounting: j = "Mounting"; break;
        case Kind::Mounted:
            j["Mounted"]["mount_path"] = mount_path;
            j["Mounted"]["mounted_at"] = format_rfc3339_z(mounted_at);
            break;
        case Kind::Error: j["Error"]["message"] = message; break;
    }
    return j.dump();
}

// Members are initialised in declaration order, and clock_ is declared after dirty_marks and
// credits. Both therefore copy the pointer before it is moved; declaring clock_ earlier would hand
// them a null clock.
AppState::AppState(std::shared_ptr<rt::Clock> clock, std::uint32_t max_concurrent_uploads)
    : upload_concurrency(std::make_shared<std::atomic<std::uint32_t>>(max_concurrent_uploads)),
      dirty_marks(std::make_shared<DirtyMarks>(clock)),
      credits(clock),
      clock_(std::move(clock)) {}

std::optional<AuthSession> AppState::get_auth_session() const {
    std::shared_lock lock(session_mutex_);
    return session_;
}

Result<std::string> AppState::require_access_token() const {
    std::shared_lock lock(session_mutex_);
    if (!session_) return fail("No auth token available");
    return session_->access_token;
}

bool AppState::replace_auth_session_if_unchanged(const std::optional<AuthSession>& expected, std::optional<AuthSession> next) {
    std::unique_lock lock(session_mutex_);
    // Compare and replace happen under one exclusive lock. If a refresh started from session A and
    // a logout has since cleared it, A no longer matches, so the late result cannot log the user
    // back in.
    if (session_ != expected) return false;
    session_ = std::move(next);
    return true;
}

void AppState::clear_auth_session() {
    std::unique_lock lock(session_mutex_);
    session_.reset();
}

void AppState::clear_refresh_memory() {
    std::lock_guard lock(refresh_memory_mutex_);
    refresh_memory_ = {};
}

MountState AppState::read_mount_state() const {
    std::shared_lock lock(mount_mutex_);
    return mount_state_;
}

void AppState::set_mount_state(MountState value) {
    std::unique_lock lock(mount_mutex_);
    mount_state_ = std::move(value);
}

void AppState::set_db_pool(db::DbPool pool) {
    std::unique_lock lock(pool_mutex_);
    pool_ = std::move(pool);
    // The counter changes under the same lock as the pool, so no reader can pair an old number
    // with a new pool. Starting at 4, a logout makes it 5 and the next login 6; work bound to 4
    // gets nothing in either case.
    ++pool_generation_;
}

void AppState::clear_db_pool() {
    std::unique_lock lock(pool_mutex_);
    pool_.reset();
    ++pool_generation_;
}

std::optional<db::DbConnection> AppState::get_db_connection() const {
    // The shared lock is held while the check-out waits, so installing or dropping the pool waits
    // too; other check-outs can still enter.
    std::shared_lock lock(pool_mutex_);
    return check_out(pool_);
}

std::uint64_t AppState::db_generation() const {
    std::shared_lock lock(pool_mutex_);
    return pool_generation_;
}

std::optional<db::DbConnection> AppState::get_db_connection_of(std::uint64_t generation) const {
    std::shared_lock lock(pool_mutex_);
    // Testing and checking out under one lock matters: with a gap between them, the pool could be
    // swapped after the test had passed.
    if (pool_generation_ != generation) return std::nullopt;
    return check_out(pool_);
}

void AppState::set_provider(std::unique_ptr<ProviderHandle> handle) {
    std::unique_lock lock(provider_mutex_);
    // Because of this, the handle's destructor must not call back into the provider accessors,
    // which would lock the same mutex again.
    provider_ = std::move(handle);  // the previous handle is released under the lock
}

std::unique_ptr<ProviderHandle> AppState::take_provider() {
    std::unique_lock lock(provider_mutex_);
    // Moving out leaves null behind, so the provider counts as disconnected at once and a second
    // call returns null. The handle is destroyed by the caller, outside the lock.
    return std::move(provider_);
}

bool AppState::is_provider_connected() const {
    std::shared_lock lock(provider_mutex_);
    return provider_ != nullptr;
}

void AppState::set_upload_processor_wake(std::shared_ptr<rt::WakeSignal> signal) {
    std::unique_lock lock(wake_mutex_);
    upload_wake_ = std::move(signal);
}

void AppState::wake_upload_processor() const {
    std::shared_lock lock(wake_mutex_);
    // With no signal installed the wake is dropped and not replayed later.
    if (upload_wake_) upload_wake_->notify();
}

void AppState::cache_upload_limits(const std::string& job_id, std::uint64_t max_size, std::uint64_t chunk_size) {
    std::unique_lock lock(upload_limits_mutex_);
    upload_limits_.insert_or_assign(job_id, UploadLimits{max_size, chunk_size});
}

std::optional<std::uint64_t> AppState::cached_upload_max_size(const std::string& job_id) const {
    std::shared_lock lock(upload_limits_mutex_);
    auto it = upload_limits_.find(job_id);
    if (it == upload_limits_.end()) return std::nullopt;
    return it->second.max_size;
}

std::optional<std::uint64_t> AppState::cached_upload_chunk_size(const std::string& job_id) const {
    std::shared_lock lock(upload_limits_mutex_);
    auto it = upload_limits_.find(job_id);
    if (it == upload_limits_.end()) return std::nullopt;
    return it->second.chunk_size;
}

void AppState::forget_upload_job_tracking(const std::string& job_id) {
    std::unique_lock lock(upload_limits_mutex_);
    upload_limits_.erase(job_id);
}

void AppState::clear_upload_tracking() {
    std::unique_lock lock(upload_limits_mutex_);
    upload_limits_.clear();
}

rt::CancellationToken AppState::processor_group_token() const {
    std::shared_lock lock(processor_mutex_);
    return processor_group_token_;
}

void AppState::install_processor_group_token(rt::CancellationToken token) {
    std::unique_lock lock(processor_mutex_);
    // This only replaces the stored token; cancelling the earlier one is left to the caller.
    processor_group_token_ = std::move(token);
}

}  // namespace quilta::state
