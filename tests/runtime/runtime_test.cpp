/*
 * Checks how tasks are run to completion, left running detached, counted and reported, and when
 * misuse ends the program. Tasks run on an executor while the test thread waits in block_on or on
 * a Latch, and what a task wrote is read only after that wait. The error reporter is shared by the
 * whole process, so a test that installs one in this process takes it off again before its locals
 * go.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;
using testing::Latch;
using testing::Record;

// Restores the default reporter when a test that installs one ends.
struct ReporterScope {
    // The installed function captures a test's locals by reference. Were it left in place, a later
    // failure would call into a frame that is gone.
    explicit ReporterScope(std::function<void(std::string_view)> fn) { set_error_reporter(std::move(fn)); }
    ~ReporterScope() { set_error_reporter(nullptr); }
};

TEST(Runtime, BlockOnRunsOnAWorkerAndReturnsOrRethrows) {
    EXPECT_FALSE(on_runtime_worker());
    EXPECT_EQ(block_on(ex(), []() -> Task<std::string> {
                  co_await testing::yield();
                  co_return on_runtime_worker() ? "worker" : "elsewhere";
              }()),
              "worker");
    EXPECT_THROW(block_on(ex(), []() -> Task<void> {
                     co_await testing::yield();
                     throw std::runtime_error("boom");
                 }()),
                 std::runtime_error);
    // A move-only value that has no default constructor comes back intact.
    struct Only {
        // This constructor suppresses the default one and the unique_ptr member rules out copying,
        // so block_on can neither prepare an empty result to fill in later nor copy the value out.
        explicit Only(int v) : value(std::make_unique<int>(v)) {}
        std::unique_ptr<int> value;
    };
    auto only = block_on(ex(), []() -> Task<Only> { co_return Only(7); }());
    ASSERT_TRUE(only.value);
    EXPECT_EQ(*only.value, 7);
}

TEST(Runtime, RunsOnAtLeastTwoWorkersAndShutsDownTwice) {
    // A runtime of its own, because the test shuts it down.
    Runtime rt;
    EXPECT_GE(rt.thread_count(), 2u);
    // Two tasks that each wait for the other can only finish if both run at once.
    std::atomic<int> arrived{0};
    // The spin holds its worker thread and never suspends. With a single worker the first task
    // would wait forever for a second that cannot start, so a regression shows as a hang.
    auto meet = [](std::atomic<int>& n) -> Task<void> {
        ++n;
        while (n.load() < 2) std::this_thread::yield();
        // Without this keyword the lambda would be an ordinary function, not a coroutine.
        co_return;
    };
    Latch both;
    std::atomic<int> done{0};
    auto run = [](Task<void> t, std::atomic<int>& done, Latch& both) -> Task<void> {
        co_await std::move(t);
        // The increment and the read are one atomic step, so exactly one of the two tasks sees 2
        // and opens the latch.
        if (++done == 2) both.open();
    };
    spawn_detached(rt.executor(), run(meet(arrived), done, both), "meet-a");
    spawn_detached(rt.executor(), run(meet(arrived), done, both), "meet-b");
    both.wait();
    rt.shutdown();
    rt.shutdown();
}

TEST(Runtime, DetachedTaskFailureIsReportedWithItsName) {
    struct Case {
        // A function and not a Task, since each Task is moved into its spawn and cannot be taken
        // from a const case.
        std::function<Task<void>()> body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[]() -> Task<void> {
             co_await testing::yield();
             throw std::runtime_error("disk full");
         },
         "Task sync-loop failed: disk full"},
        {[]() -> Task<void> {
             // An int has no what(), so the report needs its fallback text.
             throw 42;
             co_return;
         },
         "Task sync-loop failed: unknown exception"},
    };
    for (const auto& c : cases) {
        Record<std::string> lines;
        Latch reported;
        // Declared after the record and the latch, so it is destroyed first and the reporter never
        // outlives what it captures.
        ReporterScope scope([&](std::string_view line) {
            lines.add(std::string(line));
            reported.open();
        });
        spawn_detached(ex(), c.body(), "sync-loop");
        reported.wait();
        EXPECT_EQ(lines.items(), std::vector<std::string>{c.expected});
    }
}

TEST(Runtime, DetachedTaskThatSucceedsReportsNothing) {
    Record<std::string> lines;
    ReporterScope scope([&](std::string_view line) { lines.add(std::string(line)); });
    Latch finished;
    spawn_detached(ex(), [](Latch& l) -> Task<void> {
        co_await testing::yield();
        l.open();
    }(finished), "quiet");
    finished.wait();
    // The latch opens inside the task's body, before the task has ended. Settling gives a wrong
    // report time to arrive.
    testing::settle();
    EXPECT_EQ(lines.size(), 0u);
}

TEST(Runtime, DetachedTasksAreCountedUntilTheyEndOrTheirContextGoes) {
    const auto running = [](const std::string& name) {
        // A zero timeout returns the names still running without waiting for them. Counting by
        // name ignores tasks of other tests.
        auto left = wait_for_detached_tasks(std::chrono::milliseconds(0));
        return std::count(left.begin(), left.end(), name);
    };
    asio::io_context io;
    spawn_detached(io.get_executor(), []() -> Task<void> { co_return; }(), "exit-probe");
    spawn_detached(io.get_executor(), []() -> Task<void> { co_return; }(), "exit-probe");
    EXPECT_EQ(running("exit-probe"), 2);
    io.run();
    EXPECT_EQ(running("exit-probe"), 0);

    {
        // Destroying a context destroys the handlers it never ran, and the waiting task with them,
        // which must lower the count too.
        asio::io_context never_run;
        spawn_detached(never_run.get_executor(), []() -> Task<void> { co_return; }(), "dropped-probe");
        EXPECT_EQ(running("dropped-probe"), 1);
    }
    EXPECT_EQ(running("dropped-probe"), 0);
}

using RuntimeDeathTest = ::testing::Test;

TEST_F(RuntimeDeathTest, BlockOnFromAWorkerStopsTheProgram) {
    // Other threads are running by now, so the child starts the test program afresh instead of
    // continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(block_on(ex(), []() -> Task<void> {
                     block_on(ex(), []() -> Task<void> { co_return; }());
                     co_return;
                 }()),
                 "block_on called on a runtime worker thread");
}

TEST_F(RuntimeDeathTest, FatalReportsThroughTheHookThenWritesTheMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            set_error_reporter([](std::string_view line) { fprintf(stderr, "hook saw <%.*s>\n", int(line.size()), line.data()); });
            fatal("Mutex poisoned");
        },
        "hook saw <Mutex poisoned>\nMutex poisoned");
}

}  // namespace
}  // namespace quilta::rt
