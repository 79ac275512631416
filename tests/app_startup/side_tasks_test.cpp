/*
 * Checks the watcher that reloads the page after the machine has slept, and the build stamp log
 * line. The gap arithmetic is tested first on plain time points, then the watcher runs as a task
 * on a manual clock whose wall time can jump apart from its sleeps. A reload shows up as a url
 * call followed by a navigate call on the fake window.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/side_tasks.hpp"
#include "tests/app_startup/fake_shell.hpp"

namespace quilta::app::testing {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;

TEST(ResumeGap, WholeSecondsAndABackwardClockCountsAsOnePoll) {
    // A gap counts as a resume from 60 s on, and fractions are cut off, so 59.999 s gives 59 and
    // no resume. A clock that went backward, even by 1 ms, gives the 10 s of one poll.
    const Wall t0(std::chrono::seconds(1'800'000'000));
    struct Case {
        Wall now;
        std::int64_t gap;
        bool resume;
    };
    const Case cases[] = {
        {t0 + 10s, 10, false},
        {t0 + 59s + 999ms, 59, false},
        {t0 + 60s, 60, true},
        {t0 + 3610s, 3610, true},
        {t0 - 3600s, 10, false},
        {t0 - 1ms, 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resume_gap_secs(t0, c.now), c.gap);
        EXPECT_EQ(is_resume_gap(resume_gap_secs(t0, c.now)), c.resume);
    }
}

// The watcher on a manual clock: each poll advances 10 s; `extra` moves the wall clock alone, as
// a suspended machine or a changed clock does.
TEST(ResumeWatcher, ReloadsThePageOnlyAfterAGap) {
    boost::asio::io_context io;
    auto clock = std::make_shared<rt::ManualClock>(io.get_executor());
    FakeShell shell;
    Application app{&shell, nullptr, io.get_executor(), clock};
    rt::CancellationToken stop;
    log::Capture capture;
    rt::spawn_detached(io.get_executor(), reload_webview_on_resume(app, stop), "resume");
    // Lets the watcher take its first time reading and go to sleep, so the first advance below has
    // a sleeper to wake.
    io.restart();
        io.poll();

    struct Step {
        std::chrono::seconds extra;
        bool reload;
    };
    // The 10 s of the poll are added to each extra: 49 + 10 = 59 stays below the limit, 50 + 10 =
    // 60 reaches it. The step of -3600s checks that setting the clock back causes no reload.
    const Step steps[] = {{0s, false}, {40s, false}, {3600s, true}, {-3600s, false}, {120s, true}, {49s, false}, {50s, true}};
    for (const auto& step : steps) {
        capture.clear();
        auto before = shell.window.calls().size();
        // The wall clock jumps before the advance, so the watcher already sees the whole gap when
        // it wakes.
        clock->set_wall(clock->wall_now() + step.extra);
        clock->advance(10s);
        io.restart();
        io.poll();
        auto detected = events(capture, "Detected resume from sleep/hibernate; reloading webview");
        EXPECT_EQ(detected.size(), step.reload ? 1u : 0u) << step.extra.count();
        if (step.reload && !detected.empty()) { EXPECT_EQ(detected[0].fields["gap_secs"], 10 + step.extra.count()); }
        // A reload makes two window calls, url and then navigate to the address just read; without
        // one the window is left alone.
        EXPECT_EQ(shell.window.calls().size() - before, step.reload ? 2u : 0u);
    }
    auto calls = shell.window.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "url");
    EXPECT_EQ(calls[1], "navigate quilta-app://localhost/dashboard/");
    // The poll after this lets the cancelled watcher finish while the context and the shell still
    // exist.
    stop.cancel();
    io.restart();
        io.poll();
}

TEST(ResumeWatcher, PageReloadFailuresAndAMissingWindow) {
    log::Capture capture;
    FakeShell shell;
    // With no address to go back to there must be no navigate, just the warning.
    shell.window.url_error = "web view gone";
    reload_main_window_page(shell);
    EXPECT_EQ(shell.window.calls(), std::vector<std::string>{"url"});
    auto warned = events(capture, "Could not read webview URL after resume");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "web view gone");

    FakeShell none;
    // The window may be gone by the time the machine wakes; the reload then does nothing.
    none.has_window = false;
    reload_main_window_page(none);
    EXPECT_TRUE(none.window.calls().empty());
}

TEST(BuildStamp, LogsTheCapturedIdentity) {
    log::Capture capture;
    log_build_stamp("0.6.1", "production");
    auto lines = events(capture, "Quilta Desktop build stamp");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["version"], "0.6.1");
    EXPECT_EQ(lines[0].fields["channel"], "stable");
    EXPECT_EQ(lines[0].fields["release_stage"], "production");
    // The value depends on the build, so only its form is checked: seven lowercase hex digits.
    auto commit = lines[0].fields["commit"].get<std::string>();
    EXPECT_EQ(commit.size(), 7u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quilta::app::testing
