// The timer facility every periodic job runs on. A timer is registered in a TimerTable under its
// kind and driven by one detached task (run_timer_loop) that ticks on a fixed grid, starts each
// run of the job as a task of its own and skips a tick while the previous run is unfinished.
// Timers are stopped only by kind, through the table; stopping never interrupts a run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::base {

// Identifies a timer. The six fixed kinds convert implicitly (`TimerKind::SyncTimer`); named
// timers are `TimerKind::custom("token_refresh")`. Custom names compare byte for byte.
class TimerKind {
public:
    enum class Variant : std::uint8_t {
        SyncTimer,
        UpdateCheck,
        HeartbeatTimer,
        FileHistoryCleanup,
        Housekeeping,
        CreditUsage,
        Custom,
    };
    using enum Variant;

    TimerKind(Variant variant) : variant_(variant) {}  // NOLINT: implicit on purpose
    static TimerKind custom(std::string name) { return TimerKind(Variant::Custom, std::move(name)); }

    Variant variant() const { return variant_; }
    const std::string& name() const { return name_; }  // empty for the fixed kinds

    // "SyncTimer", or Custom("token_refresh") with the name quoted and escaped. Used in the
    // refusal message and the `timer_id` log field.
    std::string text() const;

    bool operator==(const TimerKind&) const = default;

private:
    TimerKind(Variant variant, std::string name) : variant_(variant), name_(std::move(name)) {}
    Variant variant_;
    std::string name_;
};

}  // namespace quilta::base

template <>
struct std::hash<quilta::base::TimerKind> {
    std::size_t operator()(const quilta::base::TimerKind& kind) const noexcept;
};

namespace quilta::base {

// The registered timers: one cancellation token per kind, nothing else. Every operation holds
// the lock only for the map operation and waits for no timer task or run.
class TimerTable {
public:
    TimerTable() = default;
    TimerTable(const TimerTable&) = delete;
    TimerTable& operator=(const TimerTable&) = delete;

    bool has_timer(const TimerKind& kind) const;

    // Stores a fresh token under `kind` and returns a second handle of it. A token it replaces
    // is cancelled, so the timer it belonged to stops instead of running on unreachable.
    rt::CancellationToken insert_timer(const TimerKind& kind);

    // Check and insert in one step under the write lock: a fresh token when `kind` is absent,
    // otherwise the refusal "Timer {} is already running" and the table is left untouched.
    Result<rt::CancellationToken> try_insert_timer(const TimerKind& kind);

    // Removes the kind's entry and cancels its token; nothing when absent.
    void cancel_timer(const TimerKind& kind);

    // Takes every entry out in one step and cancels each token. Logs nothing.
    void cancel_all_timers();

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<TimerKind, rt::CancellationToken> timers_;  // guarded by mutex_
};

// One run of a timer's job. Each run calls its own copy, so data the callable captured is copied
// per run. The outcome of the task is never looked at.
using TimerJob = std::function<rt::Task<void>()>;

// Registers `kind` and spawns its loop on `ex`; returns at once. Refused with
// "Timer {} is already running" when the kind is registered (decided atomically with the
// insert), and with an error when the interval is 0 or the job is empty.
VoidResult start_timer(TimerTable& table, rt::Executor ex, std::shared_ptr<rt::Clock> clock, TimerKind kind,
                       std::uint64_t interval_secs, bool run_at_start, TimerJob job);

// The body of a timer's task; only start_timer spawns it. Ends when `token` is cancelled.
rt::Task<void> run_timer_loop(rt::Executor ex, std::shared_ptr<rt::Clock> clock, TimerJob job, TimerKind kind,
                              rt::CancellationToken token, std::uint64_t interval_secs, bool run_at_start);

}  // namespace quilta::base
