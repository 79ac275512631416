// Injectable time. Logic that compares timestamps or waits for intervals takes a Clock, so tests
// can drive it with a ManualClock and never sleep for the real intervals.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/sync.hpp"

namespace quilta::rt {

class Clock {
public:
    using Mono = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual Mono now() const = 0;         // monotonic
    virtual Wall wall_now() const = 0;    // UTC wall clock
    // Completes at `deadline` (monotonic). Returns false when `token` was cancelled first.
    virtual Task<bool> sleep_until(Mono deadline, CancellationToken token) = 0;

    Task<bool> sleep_for(Duration d, CancellationToken token) { return sleep_until(now() + d, token); }
    Task<bool> sleep_for(Duration d) { return sleep_until(now() + d, CancellationToken()); }

    // The real clock (steady_clock, system_clock, asio timers).
    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told. Sleepers wake, in deadline order, when advance() passes their
// deadline; their continuations run on the runtime, so advance() returns before they have run:
// tests use `settle()`/`advance_and_settle()` to let woken tasks reach their next suspension.
class ManualClock : public Clock {
public:
    explicit ManualClock(Executor ex, Wall start_wall = Wall(std::chrono::seconds(1'800'000'000)));
    ~ManualClock() override;

    Mono now() const override;
    Wall wall_now() const override;
    Task<bool> sleep_until(Mono deadline, CancellationToken token) override;

    void advance(Duration d);
    void set_wall(Wall w);              // moves the wall clock only (e.g. a resume gap)
    std::size_t sleepers() const;       // tasks currently waiting in sleep_until

    // Waits (on this non-worker thread) until the runtime has been idle for a short moment, so
    // that tasks woken by advance() have run up to their next wait. Bounded by `limit`.
    void settle(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const;
    void advance_and_settle(Duration d) { advance(d); settle(); }

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilta::rt
