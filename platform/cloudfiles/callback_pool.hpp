// The threads that run raised callbacks. A callback may block for as long as the provider takes
// (a download, a database query), so the pool grows on demand, up to a bound; a thread that
// takes a job and leaves none idle starts the next one itself, so no thread is ever started on
// the raising thread or under its locks. Idle threads beyond one leave after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quilta::cf {

class CallbackPool {
public:
    struct Limits {
        std::size_t max_threads = 256;
        std::chrono::milliseconds idle_exit{30000};
    };
    // Starts the first thread; `started()` tells whether that worked.
    explicit CallbackPool(Limits limits);
    CallbackPool() : CallbackPool(Limits{}) {}
    // Queued jobs still run; the threads leave once the queue is empty.
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    // Empty when the pool has a thread; otherwise why none could be started.
    const std::string& start_error() const { return start_error_; }
    // Queues `job`; it runs on an idle thread, or on the next one to come free once the bound is
    // reached. Never blocks and never starts a thread itself.
    void post(std::function<void()> job);
    // Threads alive now (tests).
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string start_error_;
};

}  // namespace quilta::cf
