/*
 * Checks AppState through its public calls, with a fresh instance in each test so that no state
 * passes between them. The tests follow one pattern: query an empty slot, fill it, query it again,
 * then clear or take it and confirm that the slot is empty once more. The session swap is a
 * compare-and-replace, the timer registry hands out a cancellable handle, and the upload part
 * combines cached limits per job with a shared wake signal. The mount state test compares exact
 * JSON text, so a change of format shows up there first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <SQLiteCpp/Database.h>

#include "base/log.hpp"
#include "db/database.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace quilta::state {
namespace {

using namespace std::chrono_literals;
using base::TimerKind;

// Only the two tokens vary; the remaining fields are fixed, so two calls with the same arguments
// give equal sessions and a mismatch in a test comes from the token it names.
AuthSession session(std::string access, std::string refresh = "r1") {
    return {std::move(access), std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)), "u1", "u@x.test",
            std::move(refresh)};
}

TEST(AuthSessionSwap, InstallsOnlyOverTheExpectedValue) {
    AppState state;
    const auto first = session("a1");
    // An expected value of nullopt means that no session is installed, so this form succeeds on a
    // fresh state and fails once someone is logged in.
    EXPECT_TRUE(state.replace_auth_session_if_unchanged(std::nullopt, first));
    // A second login while logged in is refused and leaves the first session.
    EXPECT_FALSE(state.replace_auth_session_if_unchanged(std::nullopt, session("a2")));
    EXPECT_EQ(state.get_auth_session(), first);
    // An expected value differing only in the refresh token is a different session.
    EXPECT_FALSE(state.replace_auth_session_if_unchanged(session("a1", "other"), session("a3")));
    // Moving the expiry by one second is enough to fail the swap, so the comparison covers the
    // expiry as well as the tokens.
    auto later = first;
    later.expires_at += 1s;
    EXPECT_FALSE(state.replace_auth_session_if_unchanged(later, session("a3")));
    EXPECT_EQ(state.require_access_token().value(), "a1");
    // The refresh path: the session it read is still current.
    EXPECT_TRUE(state.replace_auth_session_if_unchanged(first, session("a4")));
    EXPECT_EQ(state.require_access_token().value(), "a4");
    state.clear_auth_session();
    EXPECT_EQ(state.require_access_token().error().message, "No auth token available");
    // After the clear the slot is empty and no longer matches a4, so a token refresh that ends
    // after a logout cannot bring the session back.
    EXPECT_FALSE(state.replace_auth_session_if_unchanged(session("a4"), session("a5")));
}

TEST(AppStateTimers, InsertIsRefusedForARunningKindAndCancelStopsIt) {
    AppState state;
    // The returned handle is kept because it is how the test later sees that the timer was told to
    // stop.
    auto sync = state.try_insert_timer(TimerKind::SyncTimer);
    ASSERT_TRUE(sync);
    auto again = state.try_insert_timer(TimerKind::SyncTimer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Timer SyncTimer is already running");
    EXPECT_FALSE(sync->is_cancelled());  // the refusal leaves the running timer alone

    // Custom kinds are told apart by their text, so "a" and "b" run side by side and "c" is
    // unknown.
    ASSERT_TRUE(state.try_insert_timer(TimerKind::custom("a")));
    ASSERT_TRUE(state.try_insert_timer(TimerKind::custom("b")));
    EXPECT_TRUE(state.has_timer(TimerKind::custom("a")));
    EXPECT_TRUE(state.has_timer(TimerKind::custom("b")));
    EXPECT_FALSE(state.has_timer(TimerKind::custom("c")));

    state.cancel_timer(TimerKind::Housekeeping);  // not running: nothing happens
    EXPECT_FALSE(state.has_timer(TimerKind::Housekeeping));
    state.cancel_timer(TimerKind::SyncTimer);
    // The handle given out at insertion sees the cancellation made through AppState, and the slot
    // is freed, so the same kind can be inserted again below.
    EXPECT_TRUE(sync->is_cancelled());
    EXPECT_FALSE(state.has_timer(TimerKind::SyncTimer));
    EXPECT_TRUE(state.try_insert_timer(TimerKind::SyncTimer));
}

TEST(MountStateJson, ExternallyTaggedForms) {
    using std::chrono::system_clock;
    // 1,700,000,000 seconds is 2023-11-14T22:13:20Z. The extra 120 ms must print as ".120", while
    // the case with whole seconds prints no fraction at all.
    const auto at = system_clock::time_point(std::chrono::seconds(1'700'000'000)) + 120ms;
    const std::pair<MountState, std::string> cases[] = {
        {MountState::unmounted(), R"("Unmounted")"},
        {MountState::mounting(), R"("Mounting")"},
        {MountState::mounted("/home/u/Quilta", at), R"({"Mounted":{"mount_path":"/home/u/Quilta","mounted_at":"2023-11-14T22:13:20.120Z"}})"},
        {MountState::mounted("/q", system_clock::time_point(std::chrono::seconds(1'700'000'000))), R"({"Mounted":{"mount_path":"/q","mounted_at":"2023-11-14T22:13:20Z"}})"},
        {MountState::error("boom"), R"({"Error":{"message":"boom"}})"},
    };
    for (const auto& [state, text] : cases) EXPECT_EQ(state.to_json(), text);
    EXPECT_EQ(AppState().read_mount_state().to_json(), R"("Unmounted")");
}

TEST(AppStateDatabase, NoConnectionWithoutAPool) {
    AppState state;
    EXPECT_FALSE(state.get_db_connection());
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("quilta-state-" + std::to_string(::getpid()));
    auto pool = db::init_database(dir / "u.db");
    ASSERT_TRUE(pool) << pool.error().message;
    state.set_db_pool(*pool);
    EXPECT_TRUE(state.get_db_connection());
    state.clear_db_pool();
    EXPECT_FALSE(state.get_db_connection());
    std::filesystem::remove_all(dir);
}

TEST(AppStateUploads, LimitsCacheAndWake) {
    AppState state;
    state.wake_upload_processor();  // before the processors start: nothing to wake
    state.cache_upload_limits("j1", 100, 10);
    // The second call for j1 replaces both numbers, so 200 and 20 are read back, not 100 and 10.
    state.cache_upload_limits("j1", 200, 20);
    state.cache_upload_limits("j2", 300, 30);
    EXPECT_EQ(state.cached_upload_max_size("j1"), 200u);
    EXPECT_EQ(state.cached_upload_chunk_size("j1"), 20u);
    state.forget_upload_job_tracking("j1");
    EXPECT_FALSE(state.cached_upload_max_size("j1"));
    EXPECT_EQ(state.cached_upload_chunk_size("j2"), 30u);
    state.clear_upload_tracking();
    EXPECT_FALSE(state.cached_upload_chunk_size("j2"));

    auto wake = std::make_shared<rt::WakeSignal>();
    state.set_upload_processor_wake(wake);
    for (int i = 0; i < 3; ++i) state.wake_upload_processor();
    // Three wakes leave one pending wake-up: the first wait returns, the second does not.
    EXPECT_TRUE(rt::block_on([](std::shared_ptr<rt::WakeSignal> w) -> rt::Task<bool> { co_return co_await w->wait(rt::CancellationToken()); }(wake)));
    // No wake-up is pending any more, so a plain wait would block for good. The token is cancelled
    // beforehand to make the wait end, with false as its result.
    rt::CancellationToken stop;
    stop.cancel();
    // The signal and token are passed as parameters, not captured, because a coroutine copies its
    // parameters into its own frame while captures stay in the lambda object.
    EXPECT_FALSE(rt::block_on([](std::shared_ptr<rt::WakeSignal> w, rt::CancellationToken t) -> rt::Task<bool> { co_return co_await w->wait(t); }(wake, stop)));
}

TEST(AppStateProvider, TakeLeavesNone) {
    AppState state;
    EXPECT_FALSE(state.is_provider_connected());
    state.set_provider(std::make_unique<ProviderHandle>());
    EXPECT_TRUE(state.is_provider_connected());
    // Taking moves the handle out to the caller, which is why the second take finds nothing.
    EXPECT_TRUE(state.take_provider());
    EXPECT_FALSE(state.is_provider_connected());
    EXPECT_FALSE(state.take_provider());
}

}  // namespace
}  // namespace quilta::state
