/*
 * Checks which crash reports reach the outbox after a fatal stop, an exception that escapes a
 * detached task or a thread, and panics that repeat or coincide. Cases that install the
 * process-wide hook do so inside EXPECT_EXIT, so a child process writes the report and the parent
 * reads it back from disk once the child has ended. The last two cases call write_panic_report in
 * the test process itself. They share its record of groups already seen, so their panics differ in
 * file, line or message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <set>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bugsnag/panic.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::bugsnag {
namespace {

using testing::names_in;
using testing::read_text;
using testing::config_in;
using testing::TempDir;

// Files that do not parse are skipped, so a half-written report shows up as a missing one in the
// size checks.
std::vector<PendingReport> reports_in(const std::filesystem::path& outbox) {
    std::vector<PendingReport> out;
    for (const auto& name : names_in(outbox))
        if (auto r = parse_pending_report(read_text(outbox / name))) out.push_back(*r);
    return out;
}

// Runs in the death tests' child processes only: the configuration and the hook are set once
// per process.
void set_up_reporting(const ReportingConfig& config) {
    store_reporting_config(config);
    install_panic_hook();
}

// Names the line directly below, so the two lines must stay adjacent. Anything put between them
// shifts the expected location by one.
constexpr std::uint32_t kFatalLine = __LINE__ + 1;
[[noreturn]] void stop_with_fatal() { rt::fatal("invariant broken"); }

rt::Task<void> throwing_task() {
    throw std::runtime_error("kaboom");
    // Never reached, but it makes the function a coroutine. Without it the throw would happen in
    // the plain call, before spawn_detached had a task to run.
    co_return;
}

TEST(PanicReport, AFatalStopLeavesOneCrashReportAndStillStops) {
    TempDir dir;
    const auto config = config_in(dir.path);
    EXPECT_EXIT(
        {
            set_up_reporting(config);
            stop_with_fatal();
        },
        ::testing::KilledBySignal(SIGABRT), "invariant broken");
    const auto reports = reports_in(config.outbox_dir);
    // ASSERT rather than EXPECT, because the next line indexes the vector.
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    EXPECT_EQ(r.kind, "crash");
    EXPECT_EQ(r.attempts, 0u);
    const auto& e = r.payload.events.at(0);
    const std::string location = fmt::format("{}:{}", __FILE__, kFatalLine);
    EXPECT_EQ(e.context, "Panic at " + location);
    EXPECT_EQ(e.meta_data["panic"]["location"], location);
    const auto& frame = e.exceptions.at(0).stacktrace.at(0);
    EXPECT_EQ(frame.file, __FILE__);
    EXPECT_EQ(frame.method, "panic");
    EXPECT_EQ(frame.line_number, kFatalLine);
    EXPECT_EQ(e.exceptions[0].error_class, "Panic");
    EXPECT_EQ(e.exceptions[0].message, "invariant broken");
    EXPECT_TRUE(e.unhandled);
    EXPECT_EQ(e.severity_reason.type, "unhandledPanic");
    EXPECT_FALSE(e.meta_data["panic"]["backtrace"].get<std::string>().empty());
    // The same text that the log file under the temporary directory holds, without its newline.
    EXPECT_EQ(e.meta_data["logs"]["recentLines"], Json::array({"a line"}));
    EXPECT_EQ(e.meta_data["appState"]["extensionStatus"], "n/a");
    EXPECT_FALSE(e.grouping_hash);
}

TEST(PanicReport, AThrowingDetachedTaskLeavesOneAndTheProcessGoesOn) {
    TempDir dir;
    const auto config = config_in(dir.path);
    EXPECT_EXIT(
        {
            // The hook found in place runs after the report, as before.
            static std::atomic<bool> previous_ran{false};
            rt::set_panic_hook([](const rt::Panic& p) {
                // The std::string copy gives %s a terminated buffer, which lives until the call
                // returns.
                std::fprintf(stderr, "previous hook: %s\n", std::string(p.message.value_or("")).c_str());
                // Set last, because the polling loop below exits the child once it sees the flag.
                // By then the text is on stderr and, as the hook runs after the report, the outbox
                // is filled.
                previous_ran = true;
            });
            set_up_reporting(config);
            rt::Runtime runtime(2);
            rt::spawn_detached(runtime.executor(), throwing_task(), "thrower");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!previous_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            // Still running: the task ended, the program did not. _exit: the parent's static
            // runtime has no workers in this child to be joined.
            ::_exit(previous_ran && reports_in(config.outbox_dir).size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "previous hook: Task thrower failed: kaboom");
    const auto reports = reports_in(config.outbox_dir);
    ASSERT_EQ(reports.size(), 1u);
    const auto& e = reports[0].payload.events.at(0);
    EXPECT_EQ(e.exceptions.at(0).message, "Task thrower failed: kaboom");
    EXPECT_EQ(e.context, "Panic at unknown:0");
    EXPECT_EQ(e.exceptions[0].stacktrace.at(0).line_number, 0u);
}

TEST(PanicReport, TerminateIsReportedBeforeItEndsTheProgram) {
    TempDir dir;
    const auto config = config_in(dir.path);
    // An exception that leaves a thread's function ends in std::terminate, so join never returns
    // here. The report has to be on disk before SIGABRT kills the child.
    EXPECT_EXIT(
        {
            set_up_reporting(config);
            std::thread([] { throw std::logic_error("escaped a thread"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "escaped a thread");
    const auto reports = reports_in(config.outbox_dir);
    ASSERT_EQ(reports.size(), 1u);
    // The bare what() text, with no "Task ... failed" prefix as for a detached task.
    EXPECT_EQ(reports[0].payload.events.at(0).exceptions.at(0).message, "escaped a thread");
}

TEST(PanicReport, ConcurrentPanicsGiveSeparateReports) {
    TempDir dir;
    const auto config = config_in(dir.path);
    rt::Panic textless;  // no text: "Unknown panic"
    textless.file = "src/x.cpp";
    textless.line = 42;
    textless.column = 7;
    auto elsewhere = textless;
    // Another line makes another group. With the same place and text, the repeat window would let
    // only one of the two reports through.
    elsewhere.line = 43;
    std::thread a([&] { write_panic_report(config, textless); });
    std::thread b([&] { write_panic_report(config, elsewhere); });
    a.join();
    b.join();
    const auto reports = reports_in(config.outbox_dir);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].id, reports[1].id);
    // A set, because either thread may finish first and the order of the files says nothing.
    std::set<std::string> contexts;
    for (const auto& r : reports) {
        EXPECT_EQ(r.payload.events.at(0).exceptions.at(0).message, "Unknown panic");
        contexts.insert(r.payload.events[0].context.value_or(""));
    }
    EXPECT_EQ(contexts, (std::set<std::string>{"Panic at src/x.cpp:42", "Panic at src/x.cpp:43"}));

    // An outbox that cannot be written loses the report, silently.
    auto blocked = config;
    // This path is an existing regular file, so it cannot serve as a directory to write into.
    blocked.outbox_dir = dir.path / "logs" / "quilta.2026-01-02.log";
    log::Capture capture;
    rt::Panic unwritable = textless;
    unwritable.line = 44;
    write_panic_report(blocked, unwritable);
    EXPECT_TRUE(capture.lines().empty());
    // The file standing in the outbox's place keeps its content.
    EXPECT_EQ(read_text(blocked.outbox_dir), "a line\n");
}

TEST(PanicReport, AJobThatThrowsOnEveryTickFilesOneReportPerWindow) {
    TempDir dir;
    const auto config = config_in(dir.path);
    rt::Panic tick;
    tick.message = "Housekeeping failed: disk I/O error";
    tick.file = "src/sync/housekeeping.cpp";
    tick.line = 77;
    // The first call writes and the other 999 fall inside the window that it opened.
    for (int i = 0; i < 1000; ++i) write_panic_report(config, tick);
    EXPECT_EQ(reports_in(config.outbox_dir).size(), 1u);
    // Another message, or the same one at another place, is a group of its own.
    auto other = tick;
    other.message = "Housekeeping failed: database is locked";
    write_panic_report(config, other);
    EXPECT_EQ(reports_in(config.outbox_dir).size(), 2u);
    // Once the window has passed, the repeat is told again.
    auto later_one = tick;
    later_one.line = 78;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(first_of_its_group(later_one, start));
    EXPECT_FALSE(first_of_its_group(later_one, start + kPanicRepeatWindow - std::chrono::seconds(1)));
    // The end of the window is exclusive: one second before it is a repeat, exactly at it is new.
    // The refused call in between must not restart the window, or this one, a second later, would
    // be refused too.
    EXPECT_TRUE(first_of_its_group(later_one, start + kPanicRepeatWindow));
}

}  // namespace
}  // namespace quilta::bugsnag
