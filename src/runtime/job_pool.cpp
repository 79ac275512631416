#include "runtime/job_pool.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/sync.hpp"

namespace quilta::rt {
namespace {

struct JobRun {
    std::vector<std::function<Task<void>()>> jobs;
    std::function<void(std::size_t, std::string_view)> on_throw;
    std::mutex mutex;
    std::size_t next = 0;     // guarded by mutex
    std::size_t workers = 0;  // guarded by mutex
    CancellationToken done;
};

Task<void> job_worker(std::shared_ptr<JobRun> run) {
    for (;;) {
        std::size_t index;
        {
            std::lock_guard lock(run->mutex);
            if (run->next == run->jobs.size()) break;
            index = run->next++;
        }
        try {
            auto job = run->jobs[index]();
            co_await std::move(job);
        } catch (const std::exception& e) {
            run->on_throw(index, e.what());
        }
    }
    bool last = false;
    {
        std::lock_guard lock(run->mutex);
        last = --run->workers == 0;
    }
    if (last) run->done.cancel();
}

}  // namespace

Task<void> run_jobs(Executor ex, std::vector<std::function<Task<void>()>> jobs, std::size_t width,
                    std::function<void(std::size_t, std::string_view)> on_throw, std::string name) {
    auto run = std::make_shared<JobRun>();
    run->jobs = std::move(jobs);
    run->on_throw = std::move(on_throw);
    const std::size_t n = std::min(width, run->jobs.size());
    if (n == 0) co_return;
    run->workers = n;
    // Posted, not spawned here: a spawned task starts inline on this thread and would run its
    // first job up to its first wait before the next worker exists (and inside the caller's
    // strand, where a cancellation of the caller then waits for it).
    for (std::size_t i = 0; i < n; ++i)
        asio::post(ex, [ex, run, name] { spawn_detached(ex, job_worker(run), name); });
    co_await run->done.cancelled();
}

}  // namespace quilta::rt
