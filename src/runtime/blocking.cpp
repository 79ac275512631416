/*
 * Fixed set of threads that take jobs from one mutex-guarded queue in posting order and run them
 * outside the lock. Posting wakes one thread; destruction raises a flag, wakes them all and joins
 * them once the queue is drained. Runtime code enters through post_blocking, which uses the
 * process-wide pool and has each job counted as runtime activity from posting on.
 */
#include "runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quilta::rt {

struct BlockingPool::Impl {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool stopping = false;

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;  // stopping, queue drained
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                // An exception that left the thread function would end the program, so whatever a
                // job throws is reported and the thread takes the next job.
                job();
            } catch (const std::exception& e) {
                report_error(std::string("Blocking job failed: ") + e.what());
            } catch (...) {
                report_error("Blocking job failed: unknown exception");
            }
        }
    }
};

BlockingPool::BlockingPool(unsigned threads) : impl_(new Impl) {
    // Without a thread, posted jobs would never run.
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->run(); });
}

// Runs what is queued, then joins.
BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->ready.notify_all();
    for (auto& t : impl_->threads) t.join();
    delete impl_;
}

void BlockingPool::post(std::function<void()> fn) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->jobs.push_back(std::move(fn));
    }
    impl_->ready.notify_one();
}

// Never destroyed: runtime workers may still post to it while the program exits.
BlockingPool& BlockingPool::global() {
    static BlockingPool* pool = new BlockingPool(4);
    return *pool;
}

namespace detail {

void post_blocking(std::function<void()> job) {
    auto ticket = std::make_shared<ActivityTicket>();
    BlockingPool::global().post([job = std::move(job), ticket]() mutable {
        job();
        // Drops what the job captured while the ticket still counts as activity, so settle cannot
        // see idle before those destructors have run.
        job = nullptr;
    });
}

}  // namespace detail

}  // namespace quilta::rt
