#include "base/timers.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quilta::base {

namespace {

const log::Logger logger("quilta_desktop_lib::timers");

using Mono = rt::Clock::Mono;
using Duration = rt::Clock::Duration;

// A tick seen no later than this after its deadline keeps the grid as is.
constexpr auto kOnTimeTolerance = std::chrono::milliseconds(5);

std::string_view variant_name(TimerKind::Variant variant) {
    switch (variant) {
        case TimerKind::SyncTimer: return "SyncTimer";
        case TimerKind::UpdateCheck: return "UpdateCheck";
        case TimerKind::HeartbeatTimer: return "HeartbeatTimer";
        case TimerKind::FileHistoryCleanup: return "FileHistoryCleanup";
        case TimerKind::Housekeeping: return "Housekeeping";
        case TimerKind::CreditUsage: return "CreditUsage";
        case TimerKind::Custom: return "Custom";
    }
    return "Unknown";
}

// Length of the well-formed UTF-8 sequence at `s[i]`, its code point in `cp`; 0 when malformed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) { cp = b0; return 1; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// The name as a double-quoted string: backslash, quote and control characters escaped; a byte
// that is not part of well-formed UTF-8 is written as \x{..} so the text stays valid UTF-8.
std::string quote_name(std::string_view name) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(name, i, cp);
        if (len == 0) {
            out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(name[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else out.append(name.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

Mono saturating_add(Mono t, Duration d) {
    if (t > Mono::max() - d) return Mono::max();
    return t + d;
}

Duration interval_duration(std::uint64_t secs) {
    using std::chrono::seconds;
    constexpr auto max_secs = std::chrono::duration_cast<seconds>(Duration::max()).count();
    if (secs > static_cast<std::uint64_t>(max_secs)) return Duration::max();
    return std::chrono::duration_cast<Duration>(seconds(static_cast<seconds::rep>(secs)));
}

std::uint64_t whole_seconds(Duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string already_running(const TimerKind& kind) { return fmt::format("Timer {} is already running", kind.text()); }

// Marks the run finished when the run's frame goes away, however it ended.
struct FinishedMark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~FinishedMark() { flag->store(true, std::memory_order_release); }
};

// The job copy lives in this frame for the whole run, so a capturing coroutine lambda outlives
// the task it returned.
rt::Task<void> run_once(TimerJob job, std::shared_ptr<std::atomic<bool>> finished) {
    FinishedMark mark{std::move(finished)};
    auto run = job();
    co_await std::move(run);
}

struct InFlight {
    std::shared_ptr<std::atomic<bool>> finished;
    Mono started;
    bool done() const { return finished->load(std::memory_order_acquire); }
};

// The deadline after a tick due at `deadline` and seen at `now`. On time (within the tolerance):
// the next grid instant, so the schedule does not drift. Late: the first grid instant after now,
// so the missed ticks are dropped instead of fired in a burst.
Mono next_deadline(Mono deadline, Duration period, Mono now) {
    if (now <= saturating_add(deadline, kOnTimeTolerance)) return saturating_add(deadline, period);
    // Late: keep the grid and land on its first instant strictly after now.
    const Duration elapsed = now - deadline;
    return saturating_add(deadline + (elapsed - elapsed % period), period);
}

}  // namespace

std::string TimerKind::text() const {
    if (variant_ != Variant::Custom) return std::string(variant_name(variant_));
    return "Custom(" + quote_name(name_) + ")";
}

bool TimerTable::has_timer(const TimerKind& kind) const {
    std::shared_lock lock(mutex_);
    return timers_.contains(kind);
}

rt::CancellationToken TimerTable::insert_timer(const TimerKind& kind) {
    rt::CancellationToken token;
    std::unique_lock lock(mutex_);
    auto [it, inserted] = timers_.try_emplace(kind, token);
    if (!inserted) {
        it->second.cancel();
        it->second = token;
    }
    return token;
}

Result<rt::CancellationToken> TimerTable::try_insert_timer(const TimerKind& kind) {
    rt::CancellationToken token;
    std::unique_lock lock(mutex_);
    if (!timers_.try_emplace(kind, token).second) return fail(already_running(kind));
    return token;
}

void TimerTable::cancel_timer(const TimerKind& kind) {
    std::unique_lock lock(mutex_);
    auto it = timers_.find(kind);
    if (it == timers_.end()) return;
    it->second.cancel();
    timers_.erase(it);
}

void TimerTable::cancel_all_timers() {
    std::unique_lock lock(mutex_);
    auto taken = std::exchange(timers_, {});
    for (auto& [kind, token] : taken) token.cancel();
}

VoidResult start_timer(TimerTable& table, rt::Executor ex, std::shared_ptr<rt::Clock> clock, TimerKind kind,
                       std::uint64_t interval_secs, bool run_at_start, TimerJob job) {
    if (interval_secs == 0) return fail(fmt::format("Timer {} needs an interval of at least 1 second", kind.text()));
    if (!job) return fail(fmt::format("Timer {} has no job to run", kind.text()));
    auto token = table.try_insert_timer(kind);
    if (!token) return tl::unexpected(std::move(token.error()));
    std::string name = "timer " + kind.text();
    rt::spawn_detached(ex,
                       run_timer_loop(ex, std::move(clock), std::move(job), std::move(kind), std::move(*token),
                                      interval_secs, run_at_start),
                       std::move(name));
    return {};
}

rt::Task<void> run_timer_loop(rt::Executor ex, std::shared_ptr<rt::Clock> clock, TimerJob job, TimerKind kind,
                              rt::CancellationToken token, std::uint64_t interval_secs, bool run_at_start) {
    const std::string id = kind.text();
    std::optional<InFlight> in_flight;
    const auto start_run = [&] {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        rt::spawn_detached(ex, run_once(job, finished), "timer run " + id);
        in_flight = InFlight{std::move(finished), clock->now()};
    };

    if (run_at_start) start_run();
    const Duration period = interval_duration(interval_secs);
    Mono deadline = saturating_add(clock->now(), period);

    for (;;) {
        // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
        auto sleep = clock->sleep_until(deadline, token);
        const bool ticked = co_await std::move(sleep);
        if (!ticked) break;
        const Mono now = clock->now();
        deadline = next_deadline(deadline, period, now);
        if (!in_flight || in_flight->done()) {
            start_run();
        } else {
            logger.warn("Timer tick skipped \u2014 previous run still in flight",
                        {{"timer_id", id},
                         {"running_for_secs", whole_seconds(now - in_flight->started)},
                         {"interval_secs", interval_secs}});
        }
    }

    logger.info("Timer cancelled", {{"timer_id", id}});
    if (in_flight && !in_flight->done()) {
        logger.info("Timer stopped with a run still in flight; leaving it to finish",
                    {{"timer_id", id}, {"running_for_secs", whole_seconds(clock->now() - in_flight->started)}});
    }
    in_flight.reset();
    logger.info("Timer stopped", {{"timer_id", id}});
}

}  // namespace quilta::base

std::size_t std::hash<quilta::base::TimerKind>::operator()(const quilta::base::TimerKind& kind) const noexcept {
    const std::size_t h = std::hash<std::string>{}(kind.name());
    return h ^ (static_cast<std::size_t>(kind.variant()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
