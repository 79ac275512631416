// Template parts of sync.hpp and the suspension machinery the primitives share.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace quilta::rt::detail {

enum class WakeReason { done, token, aborted };

// One suspended task. Whoever calls complete() first decides how the task resumes; later calls
// do nothing, so a primitive, a token and asio cancellation may all race for it safely. The task
// resumes on its own executor, never inside complete().
class Waiter {
public:
    virtual ~Waiter();
    bool complete(WakeReason reason);
    bool done() const { return done_.load(std::memory_order_acquire); }

protected:
    virtual void deliver(WakeReason reason) = 0;

private:
    friend class WaiterAccess;
    std::atomic<bool> done_{false};
    std::mutex reg_mutex_;
    CancellationToken::Registration reg_;
};

using Arm = std::function<void(const std::shared_ptr<Waiter>&)>;

// Suspends the calling task. `arm` receives the waiter and hands it to whatever completes it (it
// may complete it at once). A given `token` completes it with WakeReason::token. When `abortable`,
// asio per-operation cancellation completes it too and the task throws operation_aborted.
// The waiter lives as long as someone holds it: if nobody does, the task is dropped.
Task<WakeReason> suspend(Arm arm, std::optional<CancellationToken> token, bool abortable = true);

template <class T>
Task<std::optional<T>> as_optional(Task<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

// Carries the cancellation of a first_of's caller onto its strand. asio's own forwarding posts a
// bare pointer into the awaited operation's handler when the cancellation comes from off the
// strand (a race nested in another race), and that handler is freed as soon as the operation
// completes, so the posted emit could run on freed memory. This one is shared with every posted
// emit, and `finished` (read and written on the strand only) stops an emit that arrives after the
// strand's task has its result.
struct StrandCancel {
    asio::cancellation_signal signal;
    bool finished = false;
};

template <class T>
Task<std::optional<T>> first_of_here(Task<T> op, Task<void> stop, std::shared_ptr<StrandCancel> cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e0, r0, e1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, as_optional<T>(std::move(op)), asio::deferred),
            asio::co_spawn(ex, std::move(stop), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    cancel->finished = true;
    if (order[0] == 0) {
        if (e0) std::rethrow_exception(e0);
        co_return std::move(r0);
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::nullopt;
}

// Runs `op` and `stop` side by side on a strand of their own (so cancellation between them is
// never concurrent with either) and returns op's value, or nullopt when `stop` finished first;
// the loser is cancelled and awaited.
template <class T>
Task<std::optional<T>> first_of(Task<T> op, Task<void> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto cancel = std::make_shared<StrandCancel>();
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    // Cleared by the caller's frame once the awaited task completes.
    if (caller.slot().is_connected()) {
        caller.slot().assign([cancel, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [cancel, type] {
                if (!cancel->finished) cancel->signal.emit(type);
            });
        });
    }
    auto here = first_of_here<T>(std::move(op), std::move(stop), cancel);
    co_return co_await asio::co_spawn(strand, std::move(here),
                                      asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
}

Task<std::monostate> as_monostate(Task<void> op);
Task<void> real_sleep(std::chrono::steady_clock::duration d);
Task<void> discard_result(Task<bool> op);

}  // namespace quilta::rt::detail

namespace quilta::rt {

template <class T>
Task<std::optional<T>> race(CancellationToken token, Task<T> op) {
    if (token.is_cancelled()) co_return std::nullopt;
    co_return co_await detail::first_of<T>(std::move(op), token.cancelled());
}

template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d, Task<T> op) {
    co_return co_await detail::first_of<T>(std::move(op), detail::real_sleep(d));
}

template <class T>
template <class F>
decltype(auto) Guarded<T>::write(F&& fn) {
    std::unique_lock lock(mutex_);
    if (poisoned_) fatal(message_);
    try {
        return std::forward<F>(fn)(value_);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

template <class T>
template <class F>
decltype(auto) Guarded<T>::read(F&& fn) const {
    std::shared_lock lock(mutex_);
    if (poisoned_) fatal(message_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
}

}  // namespace quilta::rt
