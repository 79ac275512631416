/*
 * Tests the writer that takes lines into a bounded queue and appends them to one file per UTC day.
 * A line's own time picks its file, so fixed times stand in for waiting until midnight. Lines are
 * written apart from the enqueue call, so each test flushes or destroys the writer before reading
 * the file. Starting paused holds lines in the queue, which makes the full-queue and timeout cases
 * repeatable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging_writer.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::base {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Names come in no particular order, so a check on more than one file must use
// UnorderedElementsAre.
std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

TEST(LogFileName, IsTheUtcDate) {
    EXPECT_EQ(log_file_name(test::utc(2026, 12, 13, 0, 0, 0)), "quilta.2026-12-13.log");
    EXPECT_EQ(log_file_name(test::utc(2026, 12, 13, 23, 59, 59, 999'999'999)), "quilta.2026-12-13.log");
    EXPECT_EQ(log_file_name(test::utc(2027, 1, 1, 0, 0, 0)), "quilta.2027-01-01.log");
    // Noon on this day is half a day before the epoch. Rounding toward zero would give day 0,
    // 1970-01-01; the day must be rounded down.
    EXPECT_EQ(log_file_name(test::utc(1969, 12, 31, 12, 0, 0)), "quilta.1969-12-31.log");
}

TEST(DailyFileWriter, SwitchesFilesAtTheFirstLineAfterUtcMidnight) {
    test::TempDir dir;
    auto writer = DailyFileWriter::open(dir.path(), test::utc(2026, 12, 13, 23, 0, 0));
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_THAT(file_names(dir.path()), ElementsAre("quilta.2026-12-13.log"));  // opened at once

    (*writer)->enqueue(test::utc(2026, 12, 13, 23, 59, 59, 999'999'000), "before");
    (*writer)->enqueue(test::utc(2026, 12, 14, 0, 0, 0, 1'000), "after");
    (*writer)->enqueue(test::utc(2026, 12, 14, 0, 0, 1), "later");
    // The 10 seconds are an upper limit for a slow machine; flush returns once the queue is
    // written.
    ASSERT_TRUE((*writer)->flush(milliseconds(10'000)));

    EXPECT_THAT(file_names(dir.path()), UnorderedElementsAre("quilta.2026-12-13.log", "quilta.2026-12-14.log"));
    EXPECT_THAT(test::read_lines(dir.path() / "quilta.2026-12-13.log"), ElementsAre("before"));
    EXPECT_THAT(test::read_lines(dir.path() / "quilta.2026-12-14.log"), ElementsAre("after", "later"));
}

TEST(DailyFileWriter, AppendsToAnExistingFileOfTheDay) {
    test::TempDir dir;
    test::write_text(dir.path() / "quilta.2026-12-13.log", "earlier run\n");
    {
        // The inner scope ends the writer's life before the file is read. No flush is called, so
        // the destructor has to write the line.
        auto writer = DailyFileWriter::open(dir.path(), test::utc(2026, 12, 13, 8, 0, 0));
        ASSERT_TRUE(writer);
        (*writer)->enqueue(test::utc(2026, 12, 13, 8, 0, 1), "this run");
    }  // destruction writes what is queued
    EXPECT_THAT(test::read_lines(dir.path() / "quilta.2026-12-13.log"), ElementsAre("earlier run", "this run"));
}

TEST(DailyFileWriter, FullQueueDropsNewLinesWithoutBlocking) {
    test::TempDir dir;
    const auto at = test::utc(2026, 12, 13, 8, 0, 0);
    // While paused the writer takes nothing out, so the queue is full after exactly three lines. A
    // running writer could make room in between and accept more.
    auto writer = DailyFileWriter::open(dir.path(), at, {.queue_capacity = 3, .start_paused = true});
    ASSERT_TRUE(writer);
    std::vector<bool> accepted;
    for (const char* line : {"1", "2", "3", "4", "5"}) accepted.push_back((*writer)->enqueue(at, line));
    EXPECT_THAT(accepted, ElementsAre(true, true, true, false, false));
    // Five offered less three accepted. The refused lines are counted but not kept, so "4" and "5"
    // never appear in the file.
    EXPECT_EQ((*writer)->dropped(), 2u);

    (*writer)->resume();
    ASSERT_TRUE((*writer)->flush(milliseconds(10'000)));
    EXPECT_TRUE((*writer)->enqueue(at, "6"));  // room again once drained
    ASSERT_TRUE((*writer)->flush(milliseconds(10'000)));
    EXPECT_THAT(test::read_lines(dir.path() / "quilta.2026-12-13.log"), ElementsAre("1", "2", "3", "6"));
}

TEST(DailyFileWriter, FlushWaitsForQueuedLinesAndGivesUpAtItsBound) {
    test::TempDir dir;
    const auto at = test::utc(2026, 12, 13, 8, 0, 0);
    // Paused, so the queued line cannot be written before the flush with a zero limit is tried.
    auto writer = DailyFileWriter::open(dir.path(), at, {.start_paused = true});
    ASSERT_TRUE(writer);
    EXPECT_TRUE((*writer)->flush(milliseconds(0)));  // nothing queued
    (*writer)->enqueue(at, "queued at exit");
    EXPECT_FALSE((*writer)->flush(milliseconds(0)));  // a stuck writer does not hold up the exit
    // The file exists because open creates it, but it is still empty. A flush that gives up leaves
    // the line queued, and it is written after resume.
    EXPECT_EQ(test::read_text(dir.path() / "quilta.2026-12-13.log"), "");

    (*writer)->resume();
    EXPECT_TRUE((*writer)->flush(milliseconds(10'000)));
    EXPECT_THAT(test::read_lines(dir.path() / "quilta.2026-12-13.log"), ElementsAre("queued at exit"));
}

TEST(DailyFileWriter, OpenFailsWhenTheDirectoryIsMissing) {
    test::TempDir dir;
    // open does not create the folder; its caller must do so first.
    EXPECT_FALSE(DailyFileWriter::open(dir.path() / "missing", test::utc(2026, 12, 13, 8, 0, 0)));
}

}  // namespace
}  // namespace quilta::base
