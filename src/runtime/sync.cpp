/*
 * Provides cancellation tokens and the primitives tasks wait on (a wake signal, a mutex, a
 * reader-writer lock), all built on one way to suspend. detail::suspend() packs the coroutine's
 * handler into a Waiter, ties it to the token and the asio cancellation slot, and passes it to an
 * arm function that completes or queues it. The first call of Waiter::complete() decides the
 * reason; later callers get false and must keep what they offered or pass it on. Completion posts
 * the handler instead of running it, so a primitive can complete waiters while it holds its own
 * mutex.
 */
#include "runtime/sync.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quilta::rt {

// ---------------------------------------------------------------- CancellationToken

struct TokenState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable idle;  // signalled when a running callback returns
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_id = 1;
    // 0 while no callback runs; ids start at 1, so 0 matches no live registration.
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    CancellationToken::Registration parent;  // set on children: unregisters from the parent

    // Runs the callbacks one at a time on the calling thread, in the order they were registered,
    // with the mutex released so that they can register or unregister themselves. A second call
    // returns at once, even if the first is still running callbacks.
    void cancel() {
        std::unique_lock lock(mutex);
        if (cancelled.load(std::memory_order_relaxed)) return;
        cancelled.store(true, std::memory_order_release);
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            std::function<void()> fn = std::move(it->second);
            running_id = it->first;
            running_thread = std::this_thread::get_id();
            callbacks.erase(it);
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& e) {
                // Nobody awaits a cancel callback; say so and run the remaining ones.
                report_error(std::string("Cancel callback failed: ") + e.what());
            } catch (...) {
                report_error("Cancel callback failed: unknown exception");
            }
            fn = nullptr;  // its captures die outside the lock
            lock.lock();
            // Comes after the captures are gone, so a reset() waiting for this id returns only
            // when nothing of the callback is left.
            running_id = 0;
            idle.notify_all();
        }
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<TokenState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

// The parent's callback refers to the child weakly, while the child owns the registration and
// through it the parent's state, so there is no cycle and a dropped child unregisters itself. If
// this token is already cancelled, on_cancel() runs the callback at once and the child is returned
// cancelled.
CancellationToken CancellationToken::child() const {
    CancellationToken c;
    std::weak_ptr<TokenState> weak = c.state_;
    auto reg = on_cancel([weak] {
        if (auto s = weak.lock()) s->cancel();
    });
    c.state_->parent = std::move(reg);
    return c;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    {
        // cancel() sets the flag under this same mutex, so fn is either stored before the
        // callbacks are drained or run below; it cannot be lost between the two.
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            Registration r;
            r.state_ = state_;
            r.id_ = state_->next_id++;
            state_->callbacks.emplace(r.id_, std::move(fn));
            return r;
        }
    }
    // Runs on the caller's thread and outside the lock, so fn may use this token. Unlike in
    // cancel(), what it throws reaches the caller.
    fn();
    return Registration();
}

CancellationToken::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
    o.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        // Drops the registration held so far, which can block until its callback returns.
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    if (!state_) return;
    auto state = std::move(state_);
    const auto id = id_;
    id_ = 0;
    std::unique_lock lock(state->mutex);
    // Still stored, so the callback will not run any more.
    if (state->callbacks.erase(id) > 0) return;
    // Already taken by cancel(): if it is running on another thread, wait for it to return so
    // that what the callback uses may be destroyed after this.
    if (state->running_id == id && state->running_thread != std::this_thread::get_id()) {
        // A callback that resets its own registration skips this wait, as it would be waiting for
        // itself.
        state->idle.wait(lock, [&] { return state->running_id != id; });
    }
}

// ---------------------------------------------------------------- suspension

namespace detail {

// Stores a token registration in a waiter that may be completed at the same moment. complete()
// sets done_ before it takes reg_mutex_, so either done() is seen here and the registration is
// dropped at once, or complete() finds it in reg_ and drops it.
class WaiterAccess {
public:
    static void set_registration(Waiter& w, CancellationToken::Registration r) {
        std::unique_lock lock(w.reg_mutex_);
        if (w.done()) {
            // reset() may wait for a running token callback, and that callback's complete() needs
            // reg_mutex_; holding it here would deadlock.
            lock.unlock();
            r.reset();
            return;
        }
        w.reg_ = std::move(r);
    }
};

Waiter::~Waiter() = default;

// Ends the wait with `reason` if nobody has yet; the exchange lets exactly one caller through.
// True means the handler was posted, so whatever the caller hands over (a permit, a lock) now
// belongs to the waiting task.
bool Waiter::complete(WakeReason reason) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    deliver(reason);
    CancellationToken::Registration reg;
    {
        std::lock_guard lock(reg_mutex_);
        // Moved out so that reset(), which may wait for the token's callback, runs without
        // reg_mutex_.
        reg = std::move(reg_);
    }
    reg.reset();
    return true;
}

namespace {

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    // The tracked executor counts as outstanding work, so the handler's context does not run dry
    // while the coroutine is suspended. work_ is declared before handler_ and therefore reads h
    // before it is moved away.
    explicit HandlerWaiter(Handler h)
        : work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
          handler_(std::move(h)) {}

protected:
    // Runs at most once, as complete() lets one caller through. The post keeps the coroutine from
    // resuming inside complete(), where the caller may hold a lock that the coroutine takes next.
    void deliver(WakeReason reason) override {
        {
            auto ex = asio::get_associated_executor(*handler_);
            asio::post(ex, [h = std::move(*handler_), reason]() mutable { std::move(h)(reason); });
            handler_.reset();
        }
        // The work goes last: once it does, the handler's context may end at once (a callback's
        // context of its own does), and a copy of its executor still held here would outlive it.
        work_ = asio::any_io_executor();
    }

private:
    asio::any_io_executor work_;
    std::optional<Handler> handler_;
};

struct SuspendInit {
    template <class Handler>
    void operator()(Handler&& handler, Arm arm, std::optional<CancellationToken> token, bool abortable) const {
        // Read before the handler is forwarded into the waiter, which leaves it moved from.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler));
        std::shared_ptr<Waiter> w = waiter;
        if (abortable && slot.is_connected()) {
            // A weak reference, so the slot does not prolong the life of a finished waiter.
            slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
                if (auto p = weak.lock()) p->complete(WakeReason::aborted);
            });
        }
        if (token) {
            // The callback owns the waiter and the waiter will own the registration; complete()
            // breaks this cycle by resetting the registration. With a token already cancelled the
            // waiter is completed right here.
            auto reg = token->on_cancel([w] { w->complete(WakeReason::token); });
            WaiterAccess::set_registration(*w, std::move(reg));
        }
        // Skips a wait that has already ended. One can still end just after this check, so an arm
        // function must cope with complete() returning false. It has to complete or keep the
        // waiter, which owns the handler that resumes the coroutine.
        if (!w->done()) arm(w);
    }
};

}  // namespace

// Suspends the calling coroutine until its waiter is completed. An abort surfaces as
// operation_aborted, as with asio's own operations, while done and token are returned for the
// caller to tell apart.
Task<WakeReason> suspend(Arm arm, std::optional<CancellationToken> token, bool abortable) {
    auto reason = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeReason)>(
        SuspendInit{}, asio::use_awaitable, std::move(arm), std::move(token), abortable);
    if (reason == WakeReason::aborted) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return reason;
}

// Gives a void task a value, so that race() and with_timeout() can ask with has_value() whether it
// was the one that finished.
Task<std::monostate> as_monostate(Task<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}

Task<void> real_sleep(std::chrono::steady_clock::duration d) {
    // The timer lives in the coroutine frame and so lasts as long as the wait on it.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> discard_result(Task<bool> op) { (void)co_await std::move(op); }

// Drops waiters that were completed elsewhere (cancelled) so queues do not grow.
template <class Queue>
void purge(Queue& q) {
    std::erase_if(q, [](const auto& w) { return w->done(); });
}

Task<void> wait_cancelled(CancellationToken token) {
    if (token.is_cancelled()) co_return;
    // Only the token's registration holds the waiter.
    Arm arm = [](const std::shared_ptr<Waiter>&) {};
    auto op = suspend(std::move(arm), token);
    co_await std::move(op);
}

}  // namespace detail

Task<void> CancellationToken::cancelled() const { return detail::wait_cancelled(*this); }

// True when `op` finished first. With a token already cancelled, `op` is dropped without being
// started, because an awaitable runs only once it is awaited.
Task<bool> race(CancellationToken token, Task<void> op) {
    if (token.is_cancelled()) co_return false;
    auto r = co_await detail::first_of<std::monostate>(detail::as_monostate(std::move(op)), token.cancelled());
    co_return r.has_value();
}

// True when `op` finished within `d`, false when the sleep ended first.
Task<bool> with_timeout(std::chrono::steady_clock::duration d, Task<void> op) {
    auto r = co_await detail::first_of<std::monostate>(detail::as_monostate(std::move(op)), detail::real_sleep(d));
    co_return r.has_value();
}

// ---------------------------------------------------------------- WakeSignal

struct WakeSignal::Impl {
    std::mutex mutex;
    // A flag, not a count: three notify() calls with nobody waiting let one wait() through, and
    // the next one suspends.
    bool permit = false;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;

    // Wakes the oldest waiter that still accepts. Those ended by their token or an abort refuse
    // and are discarded; if none accepts, the wake is kept in permit for a later wait.
    void notify() {
        std::deque<std::shared_ptr<detail::Waiter>> dropped;  // released after the lock
        std::lock_guard lock(mutex);
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            const bool woke = w->complete(detail::WakeReason::done);
            dropped.push_back(std::move(w));
            if (woke) return;
        }
        permit = true;
    }

    void arm(const std::shared_ptr<detail::Waiter>& w) {
        std::lock_guard lock(mutex);
        // A notify() may have come between take_permit() and this point. Since it sets permit
        // under the same mutex, it is picked up here instead of being lost.
        if (permit) {
            // A waiter that has already ended leaves the permit for the next one.
            if (w->complete(detail::WakeReason::done)) permit = false;
            return;
        }
        detail::purge(waiters);
        waiters.push_back(w);
    }

    bool take_permit() {
        std::lock_guard lock(mutex);
        return std::exchange(permit, false);
    }

    // Static and given its own reference, so the state outlives a WakeSignal destroyed during the
    // wait. A cancelled token is checked first and returns false without using up a stored permit.
    static Task<bool> wait(std::shared_ptr<Impl> impl, std::optional<CancellationToken> token) {
        if (token && token->is_cancelled()) co_return false;
        if (impl->take_permit()) co_return true;
        detail::Arm arm = [impl](const std::shared_ptr<detail::Waiter>& w) { impl->arm(w); };
        auto op = detail::suspend(std::move(arm), std::move(token));
        const auto reason = co_await std::move(op);
        co_return reason == detail::WakeReason::done;
    }

    static Task<void> wait_plain(std::shared_ptr<Impl> impl) {
        auto op = wait(std::move(impl), std::nullopt);
        co_await std::move(op);
    }
};


WakeSignal::WakeSignal() : impl_(std::make_shared<Impl>()) {}
WakeSignal::~WakeSignal() = default;
void WakeSignal::notify() { impl_->notify(); }
Task<void> WakeSignal::wait() { return Impl::wait_plain(impl_); }
Task<bool> WakeSignal::wait(CancellationToken token) { return Impl::wait(impl_, std::move(token)); }
bool WakeSignal::try_wait() { return impl_->take_permit(); }

// ---------------------------------------------------------------- AsyncMutex

struct AsyncMutex::Impl {
    std::mutex mutex;
    // Stays true while the lock passes from one holder to the next. It turns false only when
    // unlock() finds no live waiter, so try_lock() need not look at the queue.
    bool locked = false;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;

    bool try_lock() {
        std::lock_guard lock(mutex);
        if (locked) return false;
        locked = true;
        return true;
    }

    void arm(const std::shared_ptr<detail::Waiter>& w) {
        std::lock_guard lock(mutex);
        // The holder may have unlocked since lock() made its first attempt; without this second
        // look the waiter would queue with nobody left to wake it.
        if (!locked) {
            if (w->complete(detail::WakeReason::done)) locked = true;
            return;
        }
        detail::purge(waiters);
        waiters.push_back(w);
    }

    // Hands the lock straight to the oldest live waiter, so nobody can barge in between.
    void unlock() {
        std::deque<std::shared_ptr<detail::Waiter>> dropped;
        std::lock_guard lock(mutex);
        while (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            const bool handed = w->complete(detail::WakeReason::done);
            dropped.push_back(std::move(w));
            // locked is left true on purpose: the woken task already owns the lock.
            if (handed) return;
        }
        locked = false;
    }
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (impl_->try_lock()) co_return Guard(this);
    // A raw pointer, like the one in Guard: the AsyncMutex must outlive its guards and every
    // pending lock().
    Impl* impl = impl_.get();
    detail::Arm arm = [impl](const std::shared_ptr<detail::Waiter>& w) { impl->arm(w); };
    auto op = detail::suspend(std::move(arm), std::nullopt);
    // On return the lock is already held for this task, by arm() or by the previous holder's
    // unlock(). An aborted wait throws here, before a Guard exists.
    co_await std::move(op);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (impl_->try_lock()) return Guard(this);
    return std::nullopt;
}

AsyncMutex::Guard::Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        unlock();
        owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
    // owner_ is cleared first, so an explicit unlock() followed by the destructor unlocks once.
    if (auto* m = std::exchange(owner_, nullptr)) m->impl_->unlock();
}

// ---------------------------------------------------------------- AsyncRwLock

struct AsyncRwLock::Impl {
    struct Entry {
        std::shared_ptr<detail::Waiter> waiter;
        bool writer;
    };
    std::mutex mutex;
    // Counts granted read locks. It is above 0 only while writer is false.
    unsigned readers = 0;
    bool writer = false;
    std::deque<Entry> queue;

    // Fast path: only when nobody queues, so a waiting writer keeps later readers out.
    bool try_acquire(bool as_writer) {
        std::lock_guard lock(mutex);
        return grant_now(as_writer);
    }

    // Needs the mutex held. Ended waiters are removed first, as one left in the queue would refuse
    // a lock that is free. On true the state is already changed, so the caller must use the grant
    // or undo it.
    bool grant_now(bool as_writer) {
        std::erase_if(queue, [](const Entry& e) { return e.waiter->done(); });
        if (!queue.empty() || writer) return false;
        if (as_writer) {
            if (readers > 0) return false;
            writer = true;
        } else {
            ++readers;
        }
        return true;
    }

    void arm(const std::shared_ptr<detail::Waiter>& w, bool as_writer) {
        std::deque<Entry> dropped;
        std::lock_guard lock(mutex);
        if (grant_now(as_writer)) {
            // The wait ended before the grant reached it, so the grant is taken back and offered
            // to the queue.
            if (!w->complete(detail::WakeReason::done)) release_locked(as_writer, dropped);
            return;
        }
        queue.push_back({w, as_writer});
    }

    void release(bool as_writer) {
        std::deque<Entry> dropped;
        std::lock_guard lock(mutex);
        release_locked(as_writer, dropped);
    }

    // Needs the mutex held and one grant of the given kind to give up. Say a writer leaves the
    // queue R1, R2, W, R3: both readers are granted, then W stops the loop because readers is 2.
    // The last of them to release brings readers to 0 and W gets the lock, while R3 waits until W
    // is done.
    void release_locked(bool as_writer, std::deque<Entry>& dropped) {
        if (as_writer) {
            writer = false;
        } else {
            --readers;
        }
        // Grant from the front: one writer once everything is free, or every reader up to the
        // next queued writer.
        while (!queue.empty() && !writer) {
            Entry& front = queue.front();
            if (front.waiter->done()) {
                dropped.push_back(std::move(front));
                queue.pop_front();
                continue;
            }
            if (front.writer) {
                if (readers > 0) return;
                // Moved out before pop_front(), which ends the life of `front`. If complete()
                // refuses, the state is unchanged and the loop tries the next entry.
                Entry e = std::move(front);
                queue.pop_front();
                if (e.waiter->complete(detail::WakeReason::done)) writer = true;
                dropped.push_back(std::move(e));
            } else {
                Entry e = std::move(front);
                queue.pop_front();
                if (e.waiter->complete(detail::WakeReason::done)) ++readers;
                dropped.push_back(std::move(e));
            }
        }
    }
};

AsyncRwLock::AsyncRwLock() : impl_(std::make_unique<Impl>()) {}
AsyncRwLock::~AsyncRwLock() = default;

// A task that holds a ReadGuard must not await read() again: with a writer queued, the second read
// waits behind the writer, which waits for the first guard.
Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    if (impl_->try_acquire(false)) co_return ReadGuard(this);
    Impl* impl = impl_.get();
    detail::Arm arm = [impl](const std::shared_ptr<detail::Waiter>& w) { impl->arm(w, false); };
    auto op = detail::suspend(std::move(arm), std::nullopt);
    co_await std::move(op);
    co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    if (impl_->try_acquire(true)) co_return WriteGuard(this);
    Impl* impl = impl_.get();
    detail::Arm arm = [impl](const std::shared_ptr<detail::Waiter>& w) { impl->arm(w, true); };
    auto op = detail::suspend(std::move(arm), std::nullopt);
    // On return arm() or a release has already set writer for this task, so the guard only records
    // who must give it back.
    co_await std::move(op);
    co_return WriteGuard(this);
}

AsyncRwLock::ReadGuard::ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
}
AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }
void AsyncRwLock::ReadGuard::unlock() {
    if (auto* l = std::exchange(owner_, nullptr)) l->impl_->release(false);
}

AsyncRwLock::WriteGuard::WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
}
AsyncRwLock::WriteGuard::~WriteGuard() { unlock(); }
void AsyncRwLock::WriteGuard::unlock() {
    // Clearing owner_ first makes a repeated unlock() harmless; release(true) then serves the
    // queue on this thread.
    if (auto* l = std::exchange(owner_, nullptr)) l->impl_->release(true);
}

}  // namespace quilta::rt
