#include "runtime/job_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

using testing::ex;
using testing::Latch;
using testing::Record;
using testing::settle;

// Seven jobs on three workers: three start, the rest wait for a free worker; each job runs once,
// the one that throws is reported with what it threw, and the run ends after the last job.
TEST(JobPool, RunsEveryJobOnceAtMostWidthAtATimeAndReportsWhatThrew) {
    Record<int> started, ended;
    Record<std::pair<std::size_t, std::string>> thrown;
    CancellationToken release;
    std::vector<std::function<Task<void>()>> jobs;
    for (int i = 0; i < 7; ++i)
        jobs.push_back([&, i]() -> Task<void> {
            started.add(i);
            co_await release.cancelled();
            if (i == 4) throw std::runtime_error("job 4 broke");
            ended.add(i);
        });
    Latch done;
    auto run = [](std::vector<std::function<Task<void>()>> jobs, Record<std::pair<std::size_t, std::string>>& thrown,
                  Latch& done) -> Task<void> {
        auto all = run_jobs(ex(), std::move(jobs), 3,
                            [&thrown](std::size_t i, std::string_view what) { thrown.add({i, std::string(what)}); },
                            "pool_test");
        co_await std::move(all);
        done.open();
    };
    spawn_detached(ex(), run(std::move(jobs), thrown, done), "pool_test_run");
    settle();
    auto first = started.items();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(done.is_open());

    release.cancel();
    done.wait();
    auto all = started.items();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    auto finished = ended.items();
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 5, 6}));
    EXPECT_EQ(thrown.items(), (std::vector<std::pair<std::size_t, std::string>>{{4, "job 4 broke"}}));
}

}  // namespace
}  // namespace quilta::rt
