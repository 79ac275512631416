/*
 * Runs posted jobs on detached threads that share one mutex-guarded state. Posting only queues a
 * job and wakes a waiter; a worker takes the front job, starts another worker first if none is
 * left idle, then runs the job with the mutex released. Each worker holds its own reference to the
 * state, so it can drain the queue after the pool object is gone.
 */
#include "platform/cloudfiles/callback_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"

namespace quilta::cf {
namespace {
const log::Logger logger("quilta_desktop_lib::cloudfiles");
}

struct CallbackPool::State {
    Limits limits;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;  // guarded by mu, as are the counts below
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool spawning = false;
    bool stopping = false;
};

namespace {

using State = CallbackPool::State;

bool spawn(const std::shared_ptr<State>& st);

void work(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
        ++st->idle;
        bool timed_out = false;
        while (st->jobs.empty() && !st->stopping && !timed_out)
            timed_out = st->cv.wait_for(lock, st->limits.idle_exit) == std::cv_status::timeout && st->jobs.empty();
        // The thread counts itself out before the checks below, so idle then means the other
        // waiting threads: with two idle, the first to time out sees 1 and leaves, the last sees 0
        // and stays.
        --st->idle;
        // One idle thread stays, so a job never waits for a thread to be started.
        if (st->jobs.empty() && (st->stopping || st->idle > 0)) {
            --st->threads;
            return;
        }
        if (st->jobs.empty()) continue;
        auto job = std::move(st->jobs.front());
        st->jobs.pop_front();
        if (st->idle == 0 && !st->stopping && !st->spawning && st->threads < st->limits.max_threads) {
            // spawn() locks mu itself, so the lock must be released around it; the flag, set
            // first, keeps another worker from starting a thread in that gap.
            st->spawning = true;
            lock.unlock();
            spawn(st);
            lock.lock();
            st->spawning = false;
        }
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logger.error("callback job threw", {{"error", e.what()}});
        } catch (...) {
            logger.error("callback job threw");
        }
        job = nullptr;  // what the job holds goes before the thread waits again
        lock.lock();
    }
}

// Counts the thread before it runs; false (logged) when the system refused it.
bool spawn(const std::shared_ptr<State>& st) {
    {
        std::lock_guard lock(st->mu);
        ++st->threads;
    }
    try {
        std::thread(work, st).detach();
        return true;
    } catch (const std::system_error& e) {
        logger.warn("Failed to start a callback thread", {{"error", e.what()}});
        std::lock_guard lock(st->mu);
        --st->threads;
        return false;
    }
}

}  // namespace

CallbackPool::CallbackPool(Limits limits) : state_(std::make_shared<State>()) {
    // The limits are set before the first thread exists, since the worker reads them.
    state_->limits = limits;
    if (state_->limits.max_threads == 0) state_->limits.max_threads = 1;
    if (!spawn(state_)) start_error_ = "no thread could be started for the callbacks";
}

CallbackPool::~CallbackPool() {
    std::lock_guard lock(state_->mu);
    // Set under mu, so a worker cannot miss it between testing the flag and going to sleep.
    state_->stopping = true;
    state_->cv.notify_all();
}

void CallbackPool::post(std::function<void()> job) {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    state_->cv.notify_one();
}

std::size_t CallbackPool::threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

}  // namespace quilta::cf
