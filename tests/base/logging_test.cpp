/*
 * Tests logging from emitted event to file on disk, then the level and retention settings and the
 * sweep of old files. Because a process can set up one pipeline, the fixture tests share a single
 * instance and its folder, and each restores the filter and clock when it ends. Events pass the
 * filter, are stamped with the fake time and queued, so a test must flush before it reads a file.
 * Set-up failures and flushing at exit need a process of their own and run as death tests. The
 * preference and sweep tests work on temporary folders, without the pipeline where they need no
 * live filter.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/logging.hpp"
#include "base/logging_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::base {
namespace {

namespace fs = std::filesystem;
using log::Level;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Contains;

// Nanoseconds since the Unix epoch. Atomic, so the clock can be read from a thread other than the
// one that sets it.
std::atomic<std::int64_t> fake_ns{0};
std::chrono::system_clock::time_point fake_clock() {
    // The cast is needed where the system clock ticks more coarsely than nanoseconds, since that
    // conversion is not implicit.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fake_ns.load())));
}
// Has no effect on events until fake_clock is installed through set_wall_clock, which the fixture
// does in SetUp and the death tests do by hand.
void set_fake_time(std::chrono::system_clock::time_point at) {
    fake_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// This target begins with "quilta_desktop", the name in the program's filter, so its events pass
// at the filter's level. "hyper::client", used below, does not match.
const log::Logger logger("quilta_desktop_lib::logging_test");

// The process's one pipeline, set up on first use with no filter variable.
struct Pipeline {
    // logs is computed from dir, and members are initialised in order of declaration, so dir must
    // stay declared before logs.
    Pipeline() : logs(dir.path() / "state" / "logs") {
        // Lives until the constructor returns, so the filter variable is absent while init_logging
        // runs and a developer's own setting cannot change which lines the tests find.
        test::ScopedEnv env;
        env.set(log::detail::kFilterEnvVar, std::nullopt);
        auto made = init_logging(logs);
        if (!made) throw std::runtime_error(made.error().message);
        handle = *made;
    }
    test::TempDir dir;
    fs::path logs;
    std::shared_ptr<LogReloadHandle> handle;
};
// A function-local static is built on the first call. Death test children that never call this can
// therefore make their own first call to init_logging.
Pipeline& pipeline() {
    static Pipeline p;  // its folder goes at exit
    return p;
}

// The filter now in force as text, such as "quilta_desktop=info"; tests use it to see whether a
// refused change left it alone.
std::string current_filter() { return log::detail::filter_slot()->current().to_string(); }

// Every test here starts at the info level with the fake clock installed. The fake time itself is
// not reset, so a test that depends on the date must set it.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the clock is swapped, so the first call sets the pipeline up under the real
        // time.
        pipeline();
        log::detail::set_wall_clock(&fake_clock);
    }
    void TearDown() override {
        // The clock and the filter belong to the process, not to the fixture, so a level changed
        // in one test would otherwise carry over into the next.
        log::detail::set_wall_clock(nullptr);
        log::detail::filter_slot()->replace(log::detail::program_filter(Level::Info));
    }
    // The lines the file of `day` holds once the queue is drained.
    std::vector<std::string> file_lines(const std::string& day) {
        // Events reach the file through a queue, so reading without this flush could miss the last
        // ones. EXPECT rather than ASSERT, because ASSERT returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(flush_logging());
        return test::read_lines(pipeline().logs / ("quilta." + day + ".log"));
    }
};

// Tests that count lines use dates of their own, because the log folder outlives each test and a
// shared date would mix their lines.
TEST_F(LoggingTest, WritesJsonLinesWithThreadIdToDailyFilesAcrossUtcMidnight) {
    // The two info events lie 0.2 seconds apart, at 23:59:59.9 and 00:00:00.1, so they must land
    // in different files.
    set_fake_time(test::utc(2031, 5, 1, 23, 59, 59, 900'000'000));
    logger.info("before midnight", {{"n", 1}});
    // Neither this event nor the next may be written: this one is below info, and the other has a
    // target the filter does not name. The count of one line below depends on both being dropped.
    logger.debug("not at the default level");
    log::Logger("hyper::client").error("another component");
    set_fake_time(test::utc(2031, 5, 2, 0, 0, 0, 100'000'000));
    logger.info("after midnight");

    const auto first = file_lines("2031-05-01");
    ASSERT_EQ(first.size(), 1u);
    // ordered_json keeps the keys as they stand in the line; plain json would sort them and hide a
    // change of order.
    const auto event = nlohmann::ordered_json::parse(first[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("timestamp", "level", "fields", "target", "threadId"));
    // The fraction has six digits, so 900'000'000 ns is written as .900000.
    EXPECT_EQ(event["timestamp"], "2031-05-01T23:59:59.900000Z");
    EXPECT_EQ(event["fields"].dump(), R"({"message":"before midnight","n":1})");
    // "ThreadId(<digits>)"; no std::regex, whose g++ 12 inlining warns of an uninitialised member.
    const auto thread_id = event["threadId"].get<std::string>();
    // "ThreadId(" has 9 characters and ")" one, so a size above 10 means at least one digit. The
    // size is tested first, which keeps the range from begin() + 9 to end() - 1 valid.
    EXPECT_TRUE(thread_id.size() > 10 && thread_id.starts_with("ThreadId(") && thread_id.ends_with(")") &&
                std::all_of(thread_id.begin() + 9, thread_id.end() - 1, [](unsigned char c) { return std::isdigit(c); }))
        << thread_id;

    const auto second = file_lines("2031-05-02");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_THAT(second[0], HasSubstr("\"message\":\"after midnight\""));
}

TEST_F(LoggingTest, InitialisingTwiceReturnsTheCachedHandle) {
    ::testing::internal::CaptureStderr();
    // A different folder is passed on purpose: the second call must ignore it and hand back the
    // existing handle.
    auto again = init_logging(pipeline().dir.path() / "elsewhere");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), pipeline().handle.get());
    EXPECT_EQ(err, "Logging already initialized, returning cached reload handle\n");
}

// The accepted level is lower-cased for the filter, while the logged event keeps the spelling that
// was entered.
TEST_F(LoggingTest, ApplyLogLevelReplacesTheFilterAndLogsUnderTheNewOne) {
    set_fake_time(test::utc(2031, 6, 1, 12, 0, 0));
    log::Capture capture;
    ASSERT_TRUE(apply_log_level(*pipeline().handle, "DEBUG"));
    EXPECT_EQ(current_filter(), "quilta_desktop=debug");
    logger.debug("debug now passes");
    EXPECT_TRUE(log::enabled("quilta_desktop_lib::x", Level::Debug));
    // The new filter has a single directive, for quilta_desktop, so other targets stay shut out
    // even for errors.
    EXPECT_FALSE(log::enabled("hyper::client", Level::Error));

    ASSERT_TRUE(apply_log_level(*pipeline().handle, "warn"));  // its own event is filtered out
    auto lines = file_lines("2031-06-01");
    // The change to DEBUG is logged after the filter is replaced, so it comes first, followed by
    // the debug line. The info event about the change to warn is below warn and adds no third
    // line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(R"("fields":{"message":"Log level changed","new_level":"DEBUG"})"));
    EXPECT_THAT(lines[1], HasSubstr("debug now passes"));
    EXPECT_TRUE(capture.contains("Log level changed"));  // emitted, just not written

    struct Case {
        std::string level;
        std::string error;
    };
    // Each refusal must leave the warn filter set above in place. "off" is refused too, so logging
    // cannot be silenced this way.
    for (const auto& c : std::vector<Case>{{"verbose", "Invalid log level: verbose"}, {"", "Invalid log level: "},
                                           {"off", "Invalid log level: off"}}) {
        auto r = apply_log_level(*pipeline().handle, c.level);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(current_filter(), "quilta_desktop=warn");
    }
}

TEST_F(LoggingTest, DetachedHandleCannotReload) {
    // This handle is not tied to the pipeline, so even a valid level fails, and the live filter
    // stays at the info level every test starts from.
    auto detached = detached_log_reload_handle();
    auto r = apply_log_level(*detached, "debug");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to reload log filter");
    EXPECT_EQ(current_filter(), "quilta_desktop=info");
}

TEST_F(LoggingTest, FlushAtExitWritesEverythingQueued) {
    set_fake_time(test::utc(2031, 7, 1, 12, 0, 0));
    // The loop queues lines without waiting for them to be written. Finding all 500, with i = 499
    // last, shows that none was dropped and the final one was not left behind.
    for (int i = 0; i < 500; ++i) logger.info("burst", {{"i", i}});
    ASSERT_TRUE(flush_logging());
    const auto lines = test::read_lines(pipeline().logs / "quilta.2031-07-01.log");
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_THAT(lines.back(), HasSubstr(R"("i":499)"));
}

TEST_F(LoggingTest, RuntimeFailuresNobodyAwaitsAreLogged) {
    log::Capture capture;
    rt::report_error("Task upload_processor failed: boom");
    // ASSERT, because the checks below index the first captured line and must not run when nothing
    // was captured.
    ASSERT_THAT(capture.messages(), ElementsAre("Task upload_processor failed: boom"));
    EXPECT_THAT(capture.lines()[0], HasSubstr(R"("level":"ERROR")"));
    EXPECT_THAT(capture.lines()[0], HasSubstr(R"("target":"quilta_desktop_lib::runtime")"));
}

// Runs in a fresh process (the pipeline can be set up once per process).
TEST(InitLoggingFailure, ReportsTheCauseAndLeavesNoOutput) {
    // In this style the child re-executes the test binary instead of merely forking, so it
    // inherits neither threads nor a pipeline from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first set-up fails because "blocker" is a file, the second because a folder occupies the
    // day's file name; a failed attempt does not count as the one set-up. The error logged
    // afterwards must not reach standard output. The child exits with 0 only if all four checks
    // hold. std::_Exit runs no destructors, so the temporary folder is removed by hand first.
    EXPECT_EXIT(
        {
            test::TempDir dir;
            test::write_text(dir.path() / "blocker", "a file where a folder should be");
            auto no_dir = init_logging(dir.path() / "blocker" / "logs");
            const bool dir_error = !no_dir && no_dir.error().message.starts_with("Failed to create log directory: ");

            set_fake_time(test::utc(2031, 8, 1, 12, 0, 0));
            log::detail::set_wall_clock(&fake_clock);
            fs::create_directories(dir.path() / "logs" / "quilta.2031-08-01.log");  // a folder in the file's place
            auto no_file = init_logging(dir.path() / "logs");
            const bool file_error =
                !no_file && no_file.error().message == "Failed to create rolling file appender in " + (dir.path() / "logs").string();

            ::testing::internal::CaptureStdout();
            logger.error("nowhere to go");
            const bool silent = ::testing::internal::GetCapturedStdout().empty();
            const bool detached = !apply_log_level(*detached_log_reload_handle(), "debug");
            fs::remove_all(dir.path());
            std::_Exit(dir_error && file_error && silent && detached ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The child of a death test writes here; the parent names it by its own pid, the child by its parent's.
fs::path exit_flush_dir(pid_t parent) { return fs::temp_directory_path() / ("quilta-exit-flush-" + std::to_string(parent)); }

// Unlike the flush test above, this one relies on what runs during std::exit, which std::_Exit
// would skip.
TEST(LoggingAtExit, LinesQueuedAtAnOrderlyExitReachTheFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The re-executed child runs this line as well and gets a path with its own pid. That is why
    // the death test statement builds the path from getppid() instead of using dir.
    const fs::path dir = exit_flush_dir(::getpid());
    // Clears what an earlier run with the same pid may have left, since the log file is appended
    // to and extra lines would break the count.
    fs::remove_all(dir);
    // Exit code 2 marks a failed set-up, so it is not mistaken for lost lines. With 50'000 events
    // emitted at full speed, part of the queue is likely still unwritten when std::exit begins.
    EXPECT_EXIT(
        {
            set_fake_time(test::utc(2031, 9, 1, 12, 0, 0));
            log::detail::set_wall_clock(&fake_clock);
            if (!init_logging(exit_flush_dir(::getppid()))) std::_Exit(2);
            ::close(STDOUT_FILENO);  // the console would slow emission to the writer's pace
            for (int i = 0; i < 50'000; ++i) logger.info("last words", {{"i", i}});
            std::exit(0);  // no explicit flush: the exit itself must write the queue
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = test::read_lines(dir / "quilta.2031-09-01.log");
    fs::remove_all(dir);
    // The full count rules out dropped lines as well as lines lost at exit.
    ASSERT_EQ(lines.size(), 50'000u);
    EXPECT_THAT(lines.back(), HasSubstr(R"("i":49999)"));
}

// --- level preference and the commands ---

class LogCommandsTest : public LoggingTest {
protected:
    // A new home for each test, so every test starts without a settings file. The shared pipeline
    // keeps writing to its own folder, outside this home.
    test::TempHome home;
    fs::path settings() const { return home.path() / ".config" / "com.quilta.desk" / "settings.json"; }
};

TEST_F(LogCommandsTest, SetLogLevelAppliesSavesAndReadsBackAsEntered) {
    ASSERT_EQ(get_log_level(), "info");  // fresh installation
    ASSERT_TRUE(set_log_level(*pipeline().handle, "DEBUG"));
    EXPECT_EQ(current_filter(), "quilta_desktop=debug");
    // The level is stored inside an object, spelled as entered, although the filter text is in
    // lower case.
    EXPECT_EQ(nlohmann::json::parse(test::read_text(settings()))["log_level"].dump(), R"({"level":"DEBUG"})");
    EXPECT_EQ(get_log_level(), "DEBUG");
    auto pref = read_log_level_preference();
    // Two layers: the outer one says that reading worked, the inner one that a level is stored.
    ASSERT_TRUE(pref && *pref);
    EXPECT_EQ((*pref)->level, "DEBUG");
}

// This message lists the valid levels, which apply_log_level's does not, and the refusal comes
// before both the filter and the store are touched.
TEST_F(LogCommandsTest, SetLogLevelRefusesUnknownLevelsAndChangesNothing) {
    auto r = set_log_level(*pipeline().handle, "verbose");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid log level: verbose. Must be one of: trace, debug, info, warn, error");
    EXPECT_EQ(current_filter(), "quilta_desktop=info");
    EXPECT_FALSE(fs::exists(settings()));
}

// The reload comes before the save, so a level that could not be applied is never stored.
TEST_F(LogCommandsTest, SetLogLevelOnADetachedHandleSavesNothing) {
    auto r = set_log_level(*detached_log_reload_handle(), "debug");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to reload log filter");
    EXPECT_FALSE(fs::exists(settings()));
}

// The other side of that order: when saving fails, the filter has already changed and is not
// rolled back. The caller gets an error although debug is in force.
TEST_F(LogCommandsTest, SetLogLevelKeepsTheNewLevelWhenTheStoreCannotBeOpened) {
    fs::create_directories(settings());  // a folder where the file should be
    auto r = set_log_level(*pipeline().handle, "debug");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("Failed to open store: "));
    EXPECT_EQ(current_filter(), "quilta_desktop=debug");
}

// A missing file and a missing key both mean the default, "info". Once the key exists it must hold
// an object with a text level, so null is an error and not the default. The text itself is not
// checked against the known levels, and extra keys are ignored.
TEST(LogLevelPreference, StoredValuesReadAsPreferenceOrError) {
    struct Case {
        std::optional<std::string> stored;  // the settings.json text; none: no file
        std::optional<std::string> level;   // expected get_log_level result
        std::string error;                  // else its error
    };
    const std::vector<Case> cases = {
        {std::nullopt, "info", ""},
        {R"({})", "info", ""},
        {R"({"log_level":{"level":"verbose"}})", "verbose", ""},  // reported at start-up, shown as stored
        {R"({"log_level":{"level":"Warn","extra":1}})", "Warn", ""},
        {R"({"log_level":"debug"})", std::nullopt, "Failed to parse log level"},
        {R"({"log_level":{"level":5}})", std::nullopt, "Failed to parse log level"},
        {R"({"log_level":{}})", std::nullopt, "Failed to parse log level"},
        {R"({"log_level":null})", std::nullopt, "Failed to parse log level"},
    };
    for (const auto& c : cases) {
        // One home per case, so the file of one case cannot be read by the next.
        test::TempHome home;
        if (c.stored) test::write_text(home.path() / ".config/com.quilta.desk/settings.json", *c.stored);
        auto got = get_log_level();
        if (c.level) {
            EXPECT_EQ(got, *c.level) << c.stored.value_or("(no file)");
        } else {
            ASSERT_FALSE(got) << *c.stored;
            EXPECT_EQ(got.error().message, c.error) << *c.stored;
        }
    }
    test::TempHome home;
    // A folder in place of the file makes opening fail. Reading reports this without a cause,
    // whereas set_log_level appends one after a colon.
    fs::create_directories(home.path() / ".config/com.quilta.desk/settings.json");
    auto unopenable = get_log_level();
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().message, "Failed to open store");
}

TEST_F(LogCommandsTest, RetentionOptionsAndRefusal) {
    EXPECT_THAT(get_log_retention_days_options(), ElementsAre(3u, 7u, 14u, 30u));
    EXPECT_EQ(get_log_retention_days(), 3u);
    // 5 lies between two offered values; it is refused rather than rounded, and nothing is saved.
    auto r = set_log_retention_days(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Unsupported log retention period: 5 days");
    EXPECT_FALSE(fs::exists(settings()));
}

// Sets access and modification time alike. A failed ASSERT leaves this helper but not the calling
// test, which goes on with the wrong time.
void set_mtime(const fs::path& file, std::chrono::system_clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // Splits the count into seconds and the rest: 1'500'000'000 ns becomes {1, 500'000'000}. Times
    // must not lie before 1970, where the remainder would be negative and utimensat would reject
    // it.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // AT_SYMLINK_NOFOLLOW changes a link itself and not its target, which the sweep test below
    // needs for link.log.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

TEST_F(LogCommandsTest, SetRetentionSavesAndSweepsAtOnce) {
    const fs::path logs = home.path() / ".local/state/com.quilta.desk/logs";
    // The real clock, because the sweep measures age by it and not by the fake clock the fixture
    // installs for events.
    const auto now = std::chrono::system_clock::now();
    test::write_text(logs / "quilta.old.log", "x");
    // Ages of 8 and 6 days lie on either side of the 7 days set below.
    set_mtime(logs / "quilta.old.log", now - std::chrono::hours(24 * 8));
    test::write_text(logs / "quilta.recent.log", "x");
    set_mtime(logs / "quilta.recent.log", now - std::chrono::hours(24 * 6));

    log::Capture capture;
    ASSERT_TRUE(set_log_retention_days(7));
    EXPECT_EQ(get_log_retention_days(), 7u);
    EXPECT_FALSE(fs::exists(logs / "quilta.old.log"));
    EXPECT_TRUE(fs::exists(logs / "quilta.recent.log"));
    // The sweep runs before the change is announced, and exactly one file is deleted.
    EXPECT_THAT(capture.messages(), ElementsAre("Deleting old log file", "Log retention changed"));
    EXPECT_THAT(capture.lines().back(), HasSubstr(R"("days":7)"));
    EXPECT_EQ(get_log_directory(), logs.string());
}

TEST_F(LogCommandsTest, SetRetentionReportsAFailedSweepButKeepsTheValue) {
    // A file at the folder's path makes the sweep fail when it reads the directory. The value is
    // saved before that, so 14 is still read back.
    test::write_text(home.path() / ".local/state/com.quilta.desk/logs", "not a folder");
    log::Capture capture;
    auto r = set_log_retention_days(14);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Saved, but the older log files could not be removed just now");
    EXPECT_EQ(get_log_retention_days(), 14u);
    EXPECT_THAT(capture.messages(), ElementsAre("Failed to apply new log retention immediately"));
    EXPECT_THAT(capture.lines()[0], HasSubstr("Failed to read log directory: "));
}

// --- retention sweep ---

TEST(RetentionSweep, DeletesOnlyRegularLogFilesOlderThanTheLimit) {
    test::TempDir dir;
    const auto now = test::utc(2026, 12, 13, 12, 0, 0, 500'000'000);
    struct Entry {
        std::string name;
        std::chrono::system_clock::duration age;
        bool stays;
    };
    using std::chrono::nanoseconds;
    // Three days are 259'200 seconds, and a file goes only when its age in whole seconds is
    // greater. An age of 259'200.999999999 s counts as 259'200 and stays; 259'201 goes. A time in
    // the future gives a negative age and stays. The extension must be exactly ".log", so "LOG" in
    // capitals and a file merely called "log" are kept.
    const std::vector<Entry> entries = {
        {"quilta.exact.log", seconds(259'200), true},
        {"quilta.almost.log", seconds(259'200) + nanoseconds(999'999'999), true},  // whole seconds count
        {"quilta.over.log", seconds(259'201), false},
        {"quilta.ancient.log", seconds(86'400 * 400), false},
        {"quilta.young.log", seconds(10), true},
        {"quilta.future.log", -seconds(3600), true},
        {"notes.txt", seconds(86'400 * 10), true},
        {"quilta.2026-01-01.LOG", seconds(86'400 * 10), true},
        {"log", seconds(86'400 * 10), true},
    };
    for (const auto& e : entries) {
        test::write_text(dir.path() / e.name, "x");
        // Must follow the write, which sets the modification time to the present.
        set_mtime(dir.path() / e.name, now - e.age);
    }
    fs::create_directory(dir.path() / "folder.log");
    set_mtime(dir.path() / "folder.log", now - seconds(86'400 * 10));
    // The link's target is itself old enough to be deleted, so the link is left dangling. The
    // check below therefore uses is_symlink, as exists would follow the link and report false.
    fs::create_symlink(dir.path() / "quilta.ancient.log", dir.path() / "link.log");
    set_mtime(dir.path() / "link.log", now - seconds(86'400 * 10));

    log::Capture capture;
    ASSERT_TRUE(delete_old_log_files(dir.path(), 3, now));
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), e.stays) << e.name;
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.log"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.log"));
    EXPECT_THAT(capture.messages(), ElementsAre("Deleting old log file", "Deleting old log file"));
    // Directory order is unspecified, so either deletion may be logged first.
    EXPECT_THAT(capture.lines(), Contains(HasSubstr((dir.path() / "quilta.over.log").string())));
}

TEST(RetentionSweep, LongerRetentionKeepsMore) {
    test::TempDir dir;
    const auto now = test::utc(2026, 12, 13, 12, 0, 0);
    test::write_text(dir.path() / "a.log", "x");
    set_mtime(dir.path() / "a.log", now - seconds(86'400 * 10));
    // The same file, 10 days old, is kept at a limit of 14 days and removed at 7, so the limit
    // passed in is what decides.
    ASSERT_TRUE(delete_old_log_files(dir.path(), 14, now));
    EXPECT_TRUE(fs::exists(dir.path() / "a.log"));
    ASSERT_TRUE(delete_old_log_files(dir.path(), 7, now));
    EXPECT_FALSE(fs::exists(dir.path() / "a.log"));
}

TEST(RetentionSweep, MissingDirectoryIsAnError) {
    test::TempDir dir;
    // An error and not an empty success, so callers can tell "nothing to delete" from "could not
    // look".
    auto r = delete_old_log_files(dir.path() / "missing", 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to read log directory: No such file or directory");
}

TEST(FallbackLogDirectory, IsInTheTemporaryFolder) {
    EXPECT_EQ(fallback_log_directory(), fs::temp_directory_path() / "quilta-logs");
}

}  // namespace
}  // namespace quilta::base
