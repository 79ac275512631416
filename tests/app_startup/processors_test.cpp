// The processor group a login starts: one connectivity monitor, one mutation processor and the
// upload processor's start, however often start_processors is called while the group runs, and
// the monitor's connectivity callback.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "tests/app_startup/fake_shell.hpp"
#include "upload/processor.hpp"

namespace quilta::app {
namespace {

using namespace std::chrono_literals;

// What one start of the upload processor was given, kept so the test can compare the token and the
// wake signal across logins.
struct UploadStart {
    rt::CancellationToken group;
    std::shared_ptr<rt::WakeSignal> wake;
};

TEST(StartProcessors, ASecondCallWhileTheGroupRunsStartsNothingAndALogoutLetsTheNextLoginStartAgain) {
    log::Capture capture(log::Level::Debug);
    Application app;
    app.executor = rt::Runtime::global().executor();
    app.state = std::make_shared<state::AppState>();  // no database yet: the processor waits for one
    std::vector<UploadStart> uploads;
    // Replaces the real upload processor, so the number of entries in uploads is the number of
    // starts.
    app.services->start_upload_processor = [&](rt::CancellationToken group, std::shared_ptr<rt::WakeSignal> wake) {
        uploads.push_back({group, wake});
    };

    start_processors(app);
    // Kept from before the second call, to show that the call leaves the running group's token in
    // place.
    const auto first = app.state->processor_group_token();
    start_processors(app);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(first.same_as(app.state->processor_group_token()));
    auto count = [&](std::string_view text) {
        const auto m = capture.messages();
        return std::count(m.begin(), m.end(), text);
    };
    EXPECT_EQ(count("macOS processor group already running; not starting again"), 1);
    EXPECT_EQ(count("Starting MutationProcessor and UploadProcessor"), 1);
    // The upload processor's wake is the one the state publishes.
    (void)uploads[0].wake->try_wait();
    // Any wake left over was taken just above, so the successful try_wait below can come from this
    // call alone.
    app.state->wake_upload_processor();
    EXPECT_TRUE(uploads[0].wake->try_wait());
    // The mutation processor runs on the global runtime in real time, so the test polls for up to
    // 2000 sleeps of 1 ms instead of expecting the line at once.
    for (int i = 0; i < 2000 && !capture.contains("MutationProcessor waiting for DB pool..."); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(count("MutationProcessor starting"), 1);

    // The logout's part: the group's token ends its tasks, the flag lets the next login start.
    first.cancel();
    // Both parts are needed: cancelling ends the tasks, but start_processors would still refuse to
    // start a group while this flag is set.
    app.state->processor_group_running = false;
    EXPECT_TRUE(uploads[0].group.is_cancelled());
    for (int i = 0; i < 2000 && !capture.contains("MutationProcessor stopped before DB pool was ready"); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(capture.contains("MutationProcessor stopped before DB pool was ready"));
    start_processors(app);
    ASSERT_EQ(uploads.size(), 2u);
    // The new login needs a token of its own, because a group started on the cancelled one would
    // stop immediately.
    EXPECT_FALSE(app.state->processor_group_token().same_as(first));
    EXPECT_FALSE(uploads[1].group.is_cancelled());
    EXPECT_NE(uploads[1].wake, uploads[0].wake);
    (void)uploads[0].wake->try_wait();
    // The state now publishes the second group's signal, so the wake must reach uploads[1] and
    // leave the old one alone.
    app.state->wake_upload_processor();
    EXPECT_TRUE(uploads[1].wake->try_wait());
    EXPECT_FALSE(uploads[0].wake->try_wait());
    app.state->processor_group_token().cancel();
    // The capture belongs to this test, so the tasks have to finish logging before it goes away.
    testing::await_processor_group_end();
}

TEST(StartProcessors, TheUploadSlotPoolHoldsTheConfiguredCountAndAtLeastOne) {
    // A configured count of 0 is raised to 1, since a pool without slots could never upload
    // anything. 1 and 4 are taken as they are.
    for (const auto& [configured, slots] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {1, 1}, {4, 4}}) {
        auto state = std::make_shared<state::AppState>();
        state->upload_concurrency->store(configured);
        auto processor = upload::make_upload_processor(upload::UploadApp{state});
        EXPECT_EQ(processor.slots->applied(), slots) << configured;
        EXPECT_EQ(processor.slots->semaphore().available(), slots) << configured;
    }
}

TEST(OnConnectivityChanged, EveryChangeRefreshesTheStatusAndOnlyALossRecordsAFaultKeepingTheFirst) {
    testing::FakeShell shell;
    Application app;
    app.shell = &shell;
    app.state = std::make_shared<state::AppState>();

    // Regaining the connection emits a status change but records no fault.
    on_connectivity_changed(app, true);
    EXPECT_EQ(shell.payloads("sync-status-changed").size(), 1u);
    EXPECT_EQ(app.state->cadence.take_fast_path_fault(), std::nullopt);

    // A fault is already waiting when the two losses arrive, and it must not be overwritten.
    app.state->cadence.record_fast_path_fault("earlier fault");
    on_connectivity_changed(app, false);
    on_connectivity_changed(app, false);
    const auto emitted = shell.payloads("sync-status-changed");
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_TRUE(emitted[2].is_null());
    // Taking the fault also removes it, which is why the next loss can record its own.
    EXPECT_EQ(app.state->cadence.take_fast_path_fault(), "earlier fault");

    on_connectivity_changed(app, false);
    EXPECT_EQ(app.state->cadence.take_fast_path_fault(), "connectivity lost");
}

}  // namespace
}  // namespace quilta::app
