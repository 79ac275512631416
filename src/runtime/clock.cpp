/*
 * Two time sources behind one interface: one reads the real clocks and sleeps on asio timers, the
 * other holds its time in a mutex-guarded state and moves only when told. In both, a sleep first
 * checks the token, then the deadline, and otherwise suspends on a waiter that the timer or the
 * moving clock completes. The manual clock keeps its waiters in a map sorted by deadline, and its
 * stepping alternates between moving time and waiting for the runtime to go idle.
 */
#include "runtime/clock.hpp"

#include <map>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quilta::rt {

// ---------------------------------------------------------------- system clock

namespace {

class SystemClock final : public Clock {
public:
    Mono now() const override { return std::chrono::steady_clock::now(); }
    Wall wall_now() const override { return std::chrono::system_clock::now(); }
    Task<bool> sleep_until(Mono deadline, CancellationToken token) override { return sleep(deadline, std::move(token)); }

private:
    // The timer lives on a strand of its own so that the early cancel (posted from whichever
    // thread ended the wait) never runs concurrently with the timer's completion.
    static Task<bool> sleep(Mono deadline, CancellationToken token) {
        // The token is checked before the deadline, so a cancelled token gives false even when the
        // deadline has already passed.
        if (token.is_cancelled()) co_return false;
        if (deadline <= std::chrono::steady_clock::now()) co_return true;
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
        // Runs however the coroutine ends. After an early end the timer would otherwise stay
        // pending, and keep its waiter alive, until the deadline.
        struct CancelOnExit {
            asio::strand<asio::any_io_executor> strand;
            std::shared_ptr<asio::steady_timer> timer;
            ~CancelOnExit() {
                asio::post(strand, [t = timer] { t->cancel(); });
            }
        } cancel_on_exit{strand, timer};
        detail::Arm arm = [timer](const std::shared_ptr<detail::Waiter>& w) {
            // The error code can be ignored: the cancel is posted only when the coroutine is
            // leaving, after its wait has ended.
            timer->async_wait([w](boost::system::error_code) { w->complete(detail::WakeReason::done); });
        };
        auto op = detail::suspend(std::move(arm), std::move(token));
        const auto reason = co_await std::move(op);
        co_return reason == detail::WakeReason::done;
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

// ---------------------------------------------------------------- manual clock

struct ManualClock::Impl {
    Executor ex;
    mutable std::mutex mutex;
    Mono now;
    Wall wall;
    // Ordered by deadline, then by arrival.
    std::multimap<Mono, std::shared_ptr<detail::Waiter>> sleepers;

    void arm(Mono deadline, const std::shared_ptr<detail::Waiter>& w) {
        std::lock_guard lock(mutex);
        // Time may have moved between the check in manual_sleep and this call. Without a second
        // look under the lock, a waiter already due would stay in the map until the clock moved
        // again.
        if (deadline <= now) {
            w->complete(detail::WakeReason::done);
            return;
        }
        // A cancelled sleeper leaves its entry behind; such entries are cleared out here, when the
        // next one goes to sleep.
        std::erase_if(sleepers, [](const auto& e) { return e.second->done(); });
        sleepers.emplace(deadline, w);
    }

    // Wakes every sleeper due at `now`, earliest deadline first. Returns what the caller drops
    // after releasing the lock.
    std::vector<std::shared_ptr<detail::Waiter>> wake_due_locked() {
        std::vector<std::shared_ptr<detail::Waiter>> woken;
        while (!sleepers.empty() && sleepers.begin()->first <= now) {
            auto w = std::move(sleepers.begin()->second);
            sleepers.erase(sleepers.begin());
            w->complete(detail::WakeReason::done);
            woken.push_back(std::move(w));
        }
        return woken;
    }

    std::optional<Mono> next_deadline_locked() {
        for (const auto& [deadline, w] : sleepers) {
            // Entries whose wait has already ended are skipped, or stepping would stop at a
            // deadline nobody waits for.
            if (!w->done()) return deadline;
        }
        return std::nullopt;
    }
};

namespace {

// Holds the shared state rather than the clock, so a suspended sleep does not depend on the
// ManualClock object staying alive.
Task<bool> manual_sleep(std::shared_ptr<ManualClock::Impl> impl, Clock::Mono deadline, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    {
        std::lock_guard lock(impl->mutex);
        if (deadline <= impl->now) co_return true;
    }
    detail::Arm arm = [impl, deadline](const std::shared_ptr<detail::Waiter>& w) { impl->arm(deadline, w); };
    auto op = detail::suspend(std::move(arm), std::move(token));
    const auto reason = co_await std::move(op);
    co_return reason == detail::WakeReason::done;
}

void require_test_thread(const char* what) {
    if (on_runtime_worker()) {
        fatal(std::string("ManualClock::") + what + " called on a runtime worker thread: it waits for the workers");
    }
}

}  // namespace

ManualClock::ManualClock(Executor ex, Wall start_wall) : impl_(std::make_shared<Impl>()) {
    impl_->ex = std::move(ex);
    // A fixed, far-from-zero monotonic origin so that "now - interval" never underflows.
    impl_->now = Mono(std::chrono::hours(24 * 365));
    impl_->wall = start_wall;
}

ManualClock::~ManualClock() = default;

Clock::Mono ManualClock::now() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->now;
}

Clock::Wall ManualClock::wall_now() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->wall;
}

Task<bool> ManualClock::sleep_until(Mono deadline, CancellationToken token) {
    return manual_sleep(impl_, deadline, std::move(token));
}

void ManualClock::advance(Duration d) {
    // Declared before the lock so that it is destroyed after it: the waiters are let go with the
    // mutex already free.
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    std::lock_guard lock(impl_->mutex);
    impl_->now += d;
    impl_->wall += std::chrono::duration_cast<Wall::duration>(d);
    woken = impl_->wake_due_locked();
}

// With a task that sleeps 10 s again and again, advancing by 25 s from 0 stops at 10, 20 and 25.
// The task registers its next deadline during each settle, which is why the map is read afresh on
// every pass.
void ManualClock::advance_in_steps(Duration d) {
    require_test_thread("advance_and_settle");
    Mono target;
    {
        std::lock_guard lock(impl_->mutex);
        target = impl_->now + d;
    }
    for (;;) {
        std::vector<std::shared_ptr<detail::Waiter>> woken;
        bool last = false;
        {
            std::lock_guard lock(impl_->mutex);
            // Another thread may have moved the clock past the target meanwhile: never back.
            auto next = impl_->next_deadline_locked();
            Mono step = std::max(target, impl_->now);
            // A deadline equal to the target needs no step of its own: the last step lands on it
            // and wakes it.
            if (next && *next < step) {
                step = std::max(*next, impl_->now);
            } else {
                last = true;
            }
            // The wall clock moves by the same difference, so this must come before now is
            // overwritten.
            impl_->wall += std::chrono::duration_cast<Wall::duration>(step - impl_->now);
            impl_->now = step;
            woken = impl_->wake_due_locked();
        }
        woken.clear();
        settle();
        if (last) return;
    }
}

// Sleepers wait on monotonic deadlines, so changing the wall clock wakes nobody.
void ManualClock::set_wall(Wall w) {
    std::lock_guard lock(impl_->mutex);
    impl_->wall = w;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& e : impl_->sleepers) {
        // Cancelled sleepers may still be in the map and are not counted.
        if (!e.second->done()) ++n;
    }
    return n;
}

std::optional<Clock::Mono> ManualClock::next_deadline() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->next_deadline_locked();
}

void ManualClock::settle(std::chrono::milliseconds limit) const {
    require_test_thread("settle");
    // Idle means: no handler queued or running on any runtime executor, and nothing new started
    // across a few consecutive looks (covers work arriving from the blocking pool).
    constexpr int kQuietLooks = 3;
    // The limit is measured in real time, since the manual clock stands still here. Reaching it
    // returns normally, just as idleness does.
    const auto until = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    auto generation = detail::activity_generation();
    while (std::chrono::steady_clock::now() < until) {
        const bool idle = detail::activity_in_flight() == 0;
        const auto now_generation = detail::activity_generation();
        // The generation grows with each started activity, so it reveals work that began and ended
        // between two looks even though both found nothing in flight. Such a change sets the quiet
        // count back to zero.
        if (idle && now_generation == generation) {
            if (++quiet >= kQuietLooks) return;
        } else {
            quiet = 0;
            generation = now_generation;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

Task<bool> with_timeout(Clock& clock, Clock::Duration d, Task<void> op) {
    // A void task has no value to hand back, so monostate stands for its completion: a filled
    // result means op finished first, an empty one that the time ran out.
    auto run = detail::first_of<std::monostate>(detail::as_monostate(std::move(op)),
                                                detail::discard_result(clock.sleep_for(d)));
    const auto r = co_await std::move(run);
    co_return r.has_value();
}

}  // namespace quilta::rt
