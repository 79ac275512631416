// Coordination primitives for tasks: cancellation tokens, race/timeout, wake signals, async locks,
// and the named mutex that stops the program when a holder failed ("poisoned").
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/runtime.hpp"

namespace quilta::rt {

// Shared one-shot signal. Copies share one state; cancelling any copy cancels all; destroying a
// copy cancels nothing; a cancelled token stays cancelled; waiting on a cancelled token completes
// at once. A child is cancelled with its parent (never the other way round).
class CancellationToken {
public:
    CancellationToken();
    void cancel() const;
    bool is_cancelled() const;
    CancellationToken child() const;

    // Completes once the token is cancelled (at once if it already is).
    Task<void> cancelled() const;

    // Calls `fn` once when the token is cancelled (at once, on this thread, if it already is),
    // on the thread that cancels. The returned registration unregisters on destruction; if `fn` is
    // running on another thread at that moment, reset/destruction waits for it to return (so do not
    // hold, while resetting, a lock that `fn` takes). A registration dropped before the cancel
    // reaches it is not called, even if is_cancelled() already reads true.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        void reset();
    private:
        friend class CancellationToken;
        std::shared_ptr<struct TokenState> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<struct TokenState> state_;
};

// Runs `op` until it completes or `token` is cancelled, whichever comes first. On cancellation the
// op is ended at its next suspension point and nullopt is returned. An exception from op is
// rethrown. op runs on a strand of the caller's executor (so the cancellation can never run
// concurrently with it): work op wants spread over the workers is spawned on a runtime executor
// rather than on `this_coro::executor`.
template <class T>
Task<std::optional<T>> race(CancellationToken token, Task<T> op);
Task<bool> race(CancellationToken token, Task<void> op);  // true when op completed

// Ends `op` after `d` of real time (asio 1.81 has no cancel_after), like race. nullopt / false on
// time-out. clock.hpp has a form measured on an injected Clock.
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d, Task<T> op);
Task<bool> with_timeout(std::chrono::steady_clock::duration d, Task<void> op);

// Notify-one with a single stored permit: notify() with no waiter stores one permit (further
// notifies do not add more); wait() consumes the permit or waits for the next notify.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    void notify();
    Task<void> wait();
    // Waits for a notify or the token; returns false when the token ended the wait.
    Task<bool> wait(CancellationToken token);
    // Takes the stored permit without waiting; false when none was stored.
    bool try_wait();
private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Mutex for sections that span co_await. Fair (FIFO). The guard is movable, so it can be handed
// to a spawned task; it unlocks on destruction.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&&) noexcept;
        Guard& operator=(Guard&&) noexcept;
        ~Guard();
        void unlock();
        explicit operator bool() const { return owner_ != nullptr; }
    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : owner_(m) {}
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Readers-writer lock for sections that span co_await. Writers are not starved.
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&&) noexcept;
        ReadGuard& operator=(ReadGuard&&) noexcept;
        ~ReadGuard();
        void unlock();
    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* l) : owner_(l) {}
        AsyncRwLock* owner_ = nullptr;
    };
    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&&) noexcept;
        WriteGuard& operator=(WriteGuard&&) noexcept;
        ~WriteGuard();
        void unlock();
    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* l) : owner_(l) {}
        AsyncRwLock* owner_ = nullptr;
    };

    AsyncRwLock();
    ~AsyncRwLock();
    Task<ReadGuard> read();
    Task<WriteGuard> write();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A std::mutex / std::shared_mutex wrapper for in-memory state that remembers a holder that
// failed (an exception left the locked section) and from then on stops the program with its
// message on every lock, as the design's "poisoned" locks demand. Held only for in-memory work.
template <class T>
class Guarded {
public:
    explicit Guarded(std::string poisoned_message, T value = T{})
        : message_(std::move(poisoned_message)), value_(std::move(value)) {}

    // Runs fn(T&) under the exclusive lock and returns its result.
    template <class F>
    decltype(auto) write(F&& fn);
    // Runs fn(const T&) under the shared lock and returns its result.
    template <class F>
    decltype(auto) read(F&& fn) const;

private:
    std::string message_;
    mutable std::shared_mutex mutex_;
    mutable bool poisoned_ = false;
    T value_;
};

}  // namespace quilta::rt

#include "runtime/sync_impl.hpp"
