/*
 * Checks how a run treats the marker file that the run before it left behind, and how it keeps its
 * own. The tests that touch the disk start from a MarkerRun, a temporary folder with its own
 * outbox and log, and call check_previous_session on it. That call replaces the marker, queues a
 * report or logs a reason where the old marker calls for it, and gives the SessionMarker the path
 * that refresh and clear then work on. Until it has run, refresh does nothing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bugsnag/session.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using namespace std::chrono_literals;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using testing::kNow;

struct MarkerRun {
    // Declared before config, because members are built in this order and the constructor derives
    // config from dir.path.
    TempDir dir;
    ReportingConfig config;
    SessionMarker marker;
    MarkerRun() : config(testing::config_in(dir.path)) {
        // Differs from the 0.6.1 that marker() writes, so a test can tell which run a version came
        // from.
        config.app_version = "0.6.2";
        write_text(config.log_dir / "quilta.2026-01-02.log", "one\ntwo\n");
    }
    std::filesystem::path marker_path() const { return dir.path / "session.json"; }
    std::vector<PendingReport> reports() const {
        std::vector<PendingReport> out;
        for (const auto& name : names_in(config.outbox_dir))
            if (auto r = parse_pending_report(read_text(config.outbox_dir / name))) out.push_back(*r);
        return out;
    }
};

// Only the two times vary; the id "prev" lets a test see that the old marker is gone. The doubled
// braces are fmt's escape for a literal one.
std::string marker(std::string_view started, std::string_view last_seen) {
    return fmt::format(R"({{"id":"prev","pid":77,"started_at":"{}","last_seen_at":"{}","version":"0.6.1","commit":"0ld0ld0","release_stage":"production"}})",
                       started, last_seen);
}

TEST(SessionMarker, PreviousMarkersAreJudgedByTheirLifetime) {
    struct Case {
        const char* name;
        std::optional<std::string> previous;
        bool reported;
        const char* logged;  // a message that must be in the log, or ""
        std::int64_t observed;
    };
    // The window ends at 300 whole seconds: 10:05:00.9 less 10:00:00 is 300.9 s, counts as 300 and
    // is still reported, while 301 s is only logged. A last-seen time an hour before the start
    // counts as 0, not -3600. 12:00:00+02:00 is 10:00:00 UTC, so the offset row lasted 12 s.
    const Case cases[] = {
        {"first run", std::nullopt, false, "", 0},
        {"died at once", marker("2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z"), true, "Queued unclean-exit report", 0},
        {"300 s", marker("2026-01-01T10:00:00Z", "2026-01-01T10:05:00.9Z"), true, "Queued unclean-exit report", 300},
        {"301 s", marker("2026-01-01T10:00:00Z", "2026-01-01T10:05:01Z"), false,
         "Unclean exit not reported: session ran longer than the reporting window", 301},
        {"clock set back", marker("2026-01-01T10:00:00Z", "2026-01-01T09:00:00Z"), true, "Queued unclean-exit report", 0},
        {"other offset", marker("2026-01-01T12:00:00+02:00", "2026-01-01T10:00:12Z"), true, "Queued unclean-exit report", 12},
        {"array form", R"(["prev",77,"2026-01-01T10:00:00Z","2026-01-01T10:00:12Z","0.6.1","0ld0ld0","production"])", true,
         "Queued unclean-exit report", 12},
        {"missing key", R"({"id":"prev","pid":77,"started_at":"2026-01-01T10:00:00Z"})", false,
         "Session marker is unreadable; discarding it", 0},
        {"trailing text", marker("2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z") + " x", false,
         "Session marker is unreadable; discarding it", 0},
        {"wrong type", R"({"id":"prev","pid":"77","started_at":"2026-01-01T10:00:00Z","last_seen_at":"2026-01-01T10:00:00Z","version":"v","commit":"c","release_stage":"p"})",
         false, "Session marker is unreadable; discarding it", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps an earlier row's marker and outbox out of this one.
        MarkerRun run;
        if (c.previous) write_text(run.marker_path(), *c.previous);
        log::Capture capture;
        check_previous_session(run.dir.path, run.config, run.marker, kNow);

        auto now_marker = parse_session_marker(read_text(run.marker_path()));
        ASSERT_TRUE(now_marker) << "this run's marker replaces whatever was there";
        EXPECT_NE(now_marker->id, "prev");
        EXPECT_EQ(now_marker->started_at, UtcTime::from(kNow));
        EXPECT_EQ(now_marker->last_seen_at, now_marker->started_at);
        EXPECT_EQ(now_marker->version, "0.6.2");
        EXPECT_EQ(run.marker.path(), run.marker_path());

        if (!c.previous) {
            EXPECT_TRUE(capture.lines().empty()) << "a first run logs nothing";
        }
        // An empty string has the terminating zero as its first character, so rows with no
        // expected message skip this.
        if (*c.logged) {
            EXPECT_TRUE(capture.contains(c.logged));
        }
        const auto reports = run.reports();
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (!c.reported) continue;
        const auto& r = reports[0];
        EXPECT_EQ(r.kind, "unclean_exit");
        const auto& e = r.payload.events.at(0);
        EXPECT_EQ(e.exceptions.at(0).error_class, "UncleanExit");
        EXPECT_EQ(e.exceptions[0].message,
                  fmt::format("Previous session ended without shutting down, {}s after launch", c.observed));
        EXPECT_EQ(e.severity, "warning");
        EXPECT_EQ(e.context, "Session marker");
        EXPECT_EQ(e.grouping_hash, "unclean-exit");
        EXPECT_EQ(e.app.version, "0.6.2");
        EXPECT_EQ(e.meta_data["previousSession"]["observedLifetimeSecs"], c.observed);
        EXPECT_EQ(e.meta_data["previousSession"]["commit"], "0ld0ld0");
        EXPECT_TRUE(e.meta_data["previousSession"]["startedAt"].get<std::string>().ends_with("+00:00"));
        // Differs from the marker's 0ld0ld0, which stays under previousSession: build describes
        // the run that reports.
        EXPECT_EQ(e.meta_data["build"]["commit"], "abc1234");
        EXPECT_EQ(e.meta_data["logs"]["recentLines"], (Json{"one", "two"}));
    }
}

TEST(SessionMarker, MarkerText) {
    SessionRecord r{"id", 4242, UtcTime::from(kNow), UtcTime::from(kNow + 1500ms), "0.6.1", "abc1234", "production"};
    EXPECT_EQ(session_marker_text(r),
              R"({"id":"id","pid":4242,"started_at":"2026-01-02T03:04:05Z","last_seen_at":"2026-01-02T03:04:06.500Z","version":"0.6.1","commit":"abc1234","release_stage":"production"})");
    EXPECT_EQ(parse_session_marker(session_marker_text(r)), r);
    // Part seconds are dropped towards zero: -0.5 s gives 0 and -1.5 s gives -1, not -2. The
    // negative value is kept here, so it is the report that shows 0 for a clock set back.
    EXPECT_EQ(session_lifetime_secs({"i", 1, UtcTime::from(kNow), UtcTime::from(kNow - 500ms), "", "", ""}), 0);
    EXPECT_EQ(session_lifetime_secs({"i", 1, UtcTime::from(kNow), UtcTime::from(kNow - 1500ms), "", "", ""}), -1);
}

TEST(SessionMarker, RefreshMovesLastSeenAndCreatesNothing) {
    MarkerRun run;
    run.marker.refresh(kNow);  // no path yet: nothing
    EXPECT_FALSE(std::filesystem::exists(run.marker_path()));

    check_previous_session(run.dir.path, run.config, run.marker, kNow);
    const auto written = parse_session_marker(read_text(run.marker_path()));
    ASSERT_TRUE(written);
    run.marker.refresh(kNow + 30s);
    auto refreshed = parse_session_marker(read_text(run.marker_path()));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->last_seen_at, UtcTime::from(kNow + 30s));
    // Putting the old time back lets one comparison of whole records cover every other field.
    refreshed->last_seen_at = written->last_seen_at;
    EXPECT_EQ(*refreshed, *written) << "nothing else changes";

    // Deleted while the program runs: the heartbeat leaves it deleted, the exit stays silent.
    std::filesystem::remove(run.marker_path());
    log::Capture capture;
    run.marker.refresh(kNow + 60s);
    EXPECT_FALSE(std::filesystem::exists(run.marker_path()));
    run.marker.clear(RunEvent::Exit);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(SessionMarker, AnExitDuringARefreshIsNotUndone) {
    MarkerRun run;
    check_previous_session(run.dir.path, run.config, run.marker, kNow);
    run.marker.clear(RunEvent::Running);
    ASSERT_TRUE(std::filesystem::exists(run.marker_path())) << "only the final exit removes it";
    // The final exit arrives after the heartbeat read the marker and before it wrote it back.
    run.marker.between_read_and_write = [&] { run.marker.clear(RunEvent::Exit); };
    // refresh reads the marker, the hook then clears it, and the write that would follow must not
    // bring the file back. The hook runs inside refresh on the same thread, so a plain mutex held
    // across it and also taken by clear would hang here.
    run.marker.refresh(kNow + 30s);
    EXPECT_FALSE(std::filesystem::exists(run.marker_path()));
    run.marker.between_read_and_write = nullptr;
    // With a file at the marker path again, the comparison below shows whether its text was
    // touched.
    write_text(run.marker_path(), read_text(run.dir.path / "logs" / "quilta.2026-01-02.log"));
    run.marker.refresh(kNow + 60s);
    EXPECT_EQ(read_text(run.marker_path()), "one\ntwo\n") << "once cleared, no refresh writes";
}

}  // namespace
}  // namespace quilta::bugsnag
