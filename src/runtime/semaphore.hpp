// A counting semaphore for tasks. Permits are movable values that give themselves back; the
// count can grow at any time and shrink only by taking free permits, so a resize never waits for
// a holder. Waiters are served in the order they asked.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::rt {

class AsyncSemaphore {
    struct Impl;

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept;
        Permit& operator=(Permit&& o) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();
        void release();
        explicit operator bool() const { return impl_ != nullptr; }

    private:
        friend class AsyncSemaphore;
        explicit Permit(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        std::shared_ptr<Impl> impl_;
    };

    explicit AsyncSemaphore(std::size_t permits);
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // None once the semaphore is closed, or when the token ends the wait.
    Task<std::optional<Permit>> acquire(std::optional<CancellationToken> token = std::nullopt);
    std::optional<Permit> try_acquire();
    void add(std::size_t n);
    // Takes up to `n` free permits out of the count for good; returns how many it took.
    std::size_t remove_free(std::size_t n);
    std::size_t available() const;
    // Ends every wait with none; permits held are still given back.
    void close();
    bool is_closed() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilta::rt
