// Template parts of runtime.hpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace quilta::rt::detail {

// Handlers run through a Runtime's executor are counted while they are queued or running, so a
// test thread can wait until the runtimes have nothing left to do (ManualClock::settle).
void activity_begin();
void activity_end();
std::uint64_t activity_in_flight();
std::uint64_t activity_generation();

// Moves with the work it counts; ends the count when destroyed (run or dropped).
class ActivityTicket {
public:
    ActivityTicket() { activity_begin(); }
    ActivityTicket(ActivityTicket&& o) noexcept : armed_(o.armed_) { o.armed_ = false; }
    ActivityTicket& operator=(ActivityTicket&&) = delete;
    ActivityTicket(const ActivityTicket&) = delete;
    ~ActivityTicket() {
        if (armed_) activity_end();
    }

private:
    bool armed_ = true;
};

[[noreturn]] void block_on_worker_fatal();

class BlockOnWait {
public:
    void finish(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        done_ = true;
        cv_.notify_all();
    }
    void wait_and_rethrow() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::exception_ptr error_;
};

template <class T>
Task<void> store_result(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

}  // namespace quilta::rt::detail

namespace quilta::rt {

template <class T>
T block_on(Executor ex, Task<T> task) {
    if (on_runtime_worker()) detail::block_on_worker_fatal();
    auto wait = std::make_shared<detail::BlockOnWait>();
    auto done = [wait](std::exception_ptr e) { wait->finish(std::move(e)); };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ex, std::move(task), std::move(done));
        wait->wait_and_rethrow();
    } else {
        std::optional<T> out;
        asio::co_spawn(ex, detail::store_result<T>(std::move(task), &out), std::move(done));
        wait->wait_and_rethrow();
        return std::move(*out);
    }
}

}  // namespace quilta::rt
