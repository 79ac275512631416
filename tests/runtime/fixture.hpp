// Shared set-up for the runtime tests: one runtime for the whole binary and small helpers to
// observe tasks without sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::rt::testing {

inline Runtime& test_runtime() {
    static Runtime runtime(4);
    return runtime;
}

inline Executor ex() { return test_runtime().executor(); }

// Lets the current task go round the runtime's queue once.
inline Task<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A thread-safe record of events in the order they happened.
template <class T>
class Record {
public:
    void add(T v) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(v));
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> items_;
};

// One-shot flag a test thread can block on (without a time limit: a failure hangs, which the
// test runner's timeout reports).
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A clock used only for its settle(): waits until the runtime is idle.
inline void settle() {
    static ManualClock idle_clock(ex());
    idle_clock.settle();
}

}  // namespace quilta::rt::testing
