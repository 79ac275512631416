// Injectable time. Logic that compares timestamps or waits for intervals takes a Clock, so tests
// can drive it with a ManualClock and never sleep for the real intervals.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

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

// A clock that moves only when told, for tests.
//
// Contract:
// - now() starts at a fixed monotonic point; wall_now() starts at `start_wall`. advance(d) moves
//   both by d; set_wall() moves the wall clock only.
// - sleep_until(deadline, token) completes at once with true when deadline <= now(), with false
//   when the token is already cancelled; otherwise it suspends until advance() reaches the
//   deadline (true) or the token is cancelled (false). asio per-operation cancellation (race,
//   with_timeout) ends it with operation_aborted.
// - advance() wakes every sleeper whose deadline it reaches, earliest deadline first (equal
//   deadlines in the order they went to sleep). It only schedules them: their continuations run on
//   their executors, so advance() returns before they have run.
// - settle() (test thread only) returns once no handler is queued or running on any Runtime
//   executor and none started over a few consecutive looks, i.e. woken tasks and whatever they
//   posted (spawned tasks, lock hand-overs, signals, blocking-pool results) have run up to their
//   next wait. It counts only work on executors from Runtime::executor() (not the raw
//   io_context's), and gives up after `limit`. A task waiting on a socket or a real timer is idle
//   by this measure: what arrives from outside the process later is not waited for.
// - Tests that drive a plain io_context by hand (poll/run) work too: woken continuations are
//   posted to the sleeping task's own executor; there, advance() then poll() replaces settle().
// - advance_and_settle(d) moves time in steps, one due deadline at a time, settling after each,
//   so a task that wakes and sleeps again within the span is woken again in the same call with
//   now() at each of its deadlines; it ends at now()+d, settled.
// - settle() and advance_and_settle() stop the program when called on a runtime worker.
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
    // The earliest deadline a sleeper waits for, if any: a driver that moves time only when
    // nothing else can happen jumps straight to it.
    std::optional<Mono> next_deadline() const;

    // Waits (on this non-worker thread) until the runtime has been idle for a short moment, so
    // that tasks woken by advance() have run up to their next wait. Bounded by `limit`.
    void settle(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const;
    void advance_and_settle(Duration d) { advance_in_steps(d); }

    struct Impl;

private:
    void advance_in_steps(Duration d);
    std::shared_ptr<Impl> impl_;
};

// with_timeout measured on `clock` (a ManualClock in tests). `clock` must outlive the call.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Clock::Duration d, Task<T> op) {
    co_return co_await detail::first_of<T>(std::move(op), detail::discard_result(clock.sleep_for(d)));
}
Task<bool> with_timeout(Clock& clock, Clock::Duration d, Task<void> op);

}  // namespace quilta::rt
