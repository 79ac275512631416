// The processor group a login starts: one connectivity monitor, one mutation processor and the
// upload processor's start, however often start_processors is called while the group runs.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "tests/app_startup/fake_shell.hpp"

namespace quilta::app {
namespace {

using namespace std::chrono_literals;

TEST(StartProcessors, ASecondCallWhileTheGroupRunsStartsNothingAndALogoutLetsTheNextLoginStartAgain) {
    log::Capture capture(log::Level::Debug);
    Application app;
    app.executor = rt::Runtime::global().executor();
    app.state = std::make_shared<state::AppState>();  // no database yet: the processor waits for one
    std::vector<rt::CancellationToken> uploads;
    app.services->start_upload_processor = [&](rt::CancellationToken group) { uploads.push_back(group); };

    start_processors(app);
    const auto first = app.state->processor_group_token();
    start_processors(app);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(first.same_as(app.state->processor_group_token()));
    for (int i = 0; i < 2000 && !capture.contains("MutationProcessor waiting for DB pool..."); ++i)
        std::this_thread::sleep_for(1ms);
    auto starts = [&] {
        const auto m = capture.messages();
        return std::count(m.begin(), m.end(), "MutationProcessor starting");
    };
    EXPECT_EQ(starts(), 1);

    // The logout's part: the group's token ends its tasks, the flag lets the next login start.
    first.cancel();
    app.state->processor_group_running = false;
    EXPECT_TRUE(uploads[0].is_cancelled());
    for (int i = 0; i < 2000 && !capture.contains("MutationProcessor stopped before DB pool was ready"); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(capture.contains("MutationProcessor stopped before DB pool was ready"));
    start_processors(app);
    EXPECT_EQ(uploads.size(), 2u);
    EXPECT_FALSE(app.state->processor_group_token().same_as(first));
    app.state->processor_group_token().cancel();
    testing::await_processor_group_end();
}

}  // namespace
}  // namespace quilta::app
