/*
 * Hands out a limited number of permits to tasks, at once from an atomic free count or later
 * through a queue of suspended waiters. acquire() tries the count first and otherwise suspends,
 * letting arm() take a permit or queue the waiter; give_back() serves the queue before it refills
 * the count. Grant and close wake a waiter with the same reason, so a shared granted flag tells
 * them apart. Permits share ownership of the state and may outlive the semaphore object.
 */
#include "runtime/semaphore.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "runtime/sync_impl.hpp"

namespace quilta::rt {

struct AsyncSemaphore::Impl {
    struct Entry {
        std::shared_ptr<detail::Waiter> waiter;
        std::shared_ptr<std::atomic<bool>> granted;
    };

    std::atomic<std::size_t> free;
    std::atomic<bool> closed{false};
    std::mutex mutex;  // guards the queue; a permit is handed over under it
    std::deque<Entry> waiters;

    explicit Impl(std::size_t n) : free(n) {}

    bool take_free() {
        std::size_t n = free.load(std::memory_order_acquire);
        while (n > 0)
            if (free.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
        return false;
    }

    // Checks closed and the free count again under the mutex, since a close or a returned permit
    // may have come after acquire() looked; without this the task could sleep through it.
    void arm(const std::shared_ptr<detail::Waiter>& w, const std::shared_ptr<std::atomic<bool>>& granted) {
        std::lock_guard lock(mutex);
        if (closed.load()) {
            w->complete(detail::WakeReason::done);
            return;
        }
        if (waiters.empty() && take_free()) {
            // Stored before complete(), which posts the handler: the task may read the flag on
            // another thread at once.
            granted->store(true);
            if (!w->complete(detail::WakeReason::done)) {
                // The token or an abort ended the wait first. The queue is empty here, so the
                // permit goes back to the count.
                granted->store(false);
                free.fetch_add(1, std::memory_order_acq_rel);
            }
            return;
        }
        std::erase_if(waiters, [](const Entry& e) { return e.waiter->done(); });
        waiters.push_back({w, granted});
    }

    // One permit back: straight to the oldest live waiter, else into the free count.
    void give_back(std::size_t n) {
        std::deque<Entry> dropped;  // released after the lock
        std::lock_guard lock(mutex);
        // With n = 2 and a queue of one cancelled and one live waiter, the first refuses, the
        // second brings n to 1, and that one goes to the free count.
        while (n > 0 && !waiters.empty()) {
            auto e = std::move(waiters.front());
            waiters.pop_front();
            e.granted->store(true);
            if (e.waiter->complete(detail::WakeReason::done)) --n;
            else e.granted->store(false);
            dropped.push_back(std::move(e));
        }
        if (n > 0) free.fetch_add(n, std::memory_order_acq_rel);
    }

    void close() {
        std::deque<Entry> dropped;
        std::lock_guard lock(mutex);
        // Set under the mutex, so an arm() either sees it or has already queued its waiter for the
        // loop below. granted stays false, which acquire() turns into none.
        closed.store(true);
        for (auto& e : waiters) e.waiter->complete(detail::WakeReason::done);
        dropped.swap(waiters);
    }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : impl_(std::make_shared<Impl>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() { impl_->close(); }

Task<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire(std::optional<CancellationToken> token) {
    if (auto now = try_acquire()) co_return std::move(now);
    if (impl_->closed.load()) co_return std::nullopt;
    if (token && token->is_cancelled()) co_return std::nullopt;
    // Keeps the state alive if the semaphore is destroyed during the wait; its destructor's
    // close() then wakes this task.
    auto impl = impl_;
    auto granted = std::make_shared<std::atomic<bool>>(false);
    detail::Arm arm = [impl, granted](const std::shared_ptr<detail::Waiter>& w) { impl->arm(w, granted); };
    auto op = detail::suspend(std::move(arm), std::move(token));
    const auto reason = co_await std::move(op);
    if (reason != detail::WakeReason::done || !granted->load()) co_return std::nullopt;
    co_return Permit(std::move(impl));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
    if (impl_->closed.load()) return std::nullopt;
    {
        // Waiters go first: a permit given back while they wait is theirs.
        std::lock_guard lock(impl_->mutex);
        // Ended waits may still sit in the queue and must not turn a caller away.
        std::erase_if(impl_->waiters, [](const Impl::Entry& e) { return e.waiter->done(); });
        if (!impl_->waiters.empty()) return std::nullopt;
    }
    if (!impl_->take_free()) return std::nullopt;
    return Permit(impl_);
}

void AsyncSemaphore::add(std::size_t n) {
    if (n > 0) impl_->give_back(n);
}

std::size_t AsyncSemaphore::remove_free(std::size_t n) {
    std::size_t removed = 0;
    while (removed < n && impl_->take_free()) ++removed;
    return removed;
}

std::size_t AsyncSemaphore::available() const { return impl_->free.load(std::memory_order_acquire); }
void AsyncSemaphore::close() { impl_->close(); }
bool AsyncSemaphore::is_closed() const { return impl_->closed.load(); }

AsyncSemaphore::Permit::Permit(Permit&& o) noexcept : impl_(std::move(o.impl_)) {}
AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        release();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
AsyncSemaphore::Permit::~Permit() { release(); }
void AsyncSemaphore::Permit::release() {
    // impl_ is emptied first, so a second release() or the destructor after it gives nothing back.
    if (auto impl = std::exchange(impl_, nullptr)) impl->give_back(1);
}

}  // namespace quilta::rt
