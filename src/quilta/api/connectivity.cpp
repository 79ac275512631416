/*
 * Decides whether the service counts as reachable and publishes that as an online flag. Each round
 * of the monitor gathers the ages of recent successes and failures, lets choose_connectivity_mode
 * pick a mode and a waiting time, pings if told to, and feeds the result into two streak counters.
 * The flag flips only when a streak reaches its configured length. The round then sleeps until the
 * next check, a failed request or the stop. The marks in ApiContext are shared with ordinary
 * requests and read afresh each round.
 */
#include "quilta/api/connectivity.hpp"

#include "base/log.hpp"
#include "quilta/api/rate_limit.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/stall.hpp"

namespace quilta::api {

namespace {

const log::Logger logger("quilta_desktop_lib::quilta::connectivity");
constexpr const char* kPingPath = "current/ping/";

using std::chrono::milliseconds;

// A mark of 0 means the event has not happened yet. A mark later than `now_ms`, as when another
// thread stores one just after the clock was read, gives age 0 instead of wrapping round.
std::optional<milliseconds> since_mark(std::uint64_t now_ms, std::uint64_t mark) {
    if (mark == 0) return std::nullopt;
    return milliseconds(now_ms > mark ? now_ms - mark : 0);
}

std::int64_t whole_secs(milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// Ages are compared, so the smaller one is the more recent. `next_check` is the wait after the
// mode has been carried out, not before it.
ConnectivityChoice choose_connectivity_mode(const ConnectivityInputs& in, const ConnectivityConfig& c) {
    if (in.online) {
        if (in.rate_limited) return {"idle", c.short_check};
        if (in.since_failure) {
            std::optional<milliseconds> newest_success;
            if (in.since_success) newest_success = in.since_success;
            if (in.since_ping_ok && (!newest_success || *in.since_ping_ok < *newest_success)) newest_success = in.since_ping_ok;
            // With the defaults, a failure 5 s ago and a success 20 s ago give a probe and a 15 s
            // wait. The other way round the failure is outdated and the next test decides.
            if (!newest_success || *in.since_failure < *newest_success) return {"probe", c.short_check};
        }
        // Waits just until the evidence expires: a success 30 s ago leaves 120 - 30 = 90 s. Only
        // ordinary successes count here; a good ping merely outdates an earlier failure.
        if (in.since_success && *in.since_success < c.online_assume_age)
            return {"assume-online", c.online_assume_age - *in.since_success};
        return {"probe", c.long_check};
    }
    if (in.since_success && *in.since_success < c.offline_assume_age) return {"assume-online", c.short_check};
    return {"probe", c.short_check};
}

rt::Task<tl::expected<bool, GeneralError>> ping_service(std::shared_ptr<ApiContext> ctx) {
    log::Span span("GET ping", {{"endpoint", kPingPath}});
    http::Request req;
    req.method = "GET";
    req.url = ctx->config().api_base_url + kPingPath;
    auto client = ctx->shared_client();
    auto sent = co_await client->send(std::move(req));
    if (sent) {
        // Any answer shows that the connection works, even one with an error status, so the stall
        // counter is reset before the status is looked at.
        reset_stall_counter(*ctx);
        bool ok = sent->status() == 200;
        logger.debug(span, "Ping response received", {{"endpoint", kPingPath}, {"status_code", sent->status()}, {"success", ok}});
        co_return ok;
    }
    auto err = GeneralError::from_transport(std::move(sent.error()));
    track_deadline_stall(*ctx, classify_send_failure(err));
    logger.warn(span, "Ping request failed", {{"endpoint", kPingPath}, {"error", format_error_chain(err)}});
    co_return tl::unexpected(std::move(err));
}

namespace {

// The ping bounded by the context's clock, so tests drive its time-out. None: timed out or stopped.
rt::Task<std::optional<bool>> ping_with_timeout(std::shared_ptr<ApiContext> ctx, milliseconds timeout, rt::CancellationToken stop) {
    struct Shared {
        std::mutex mutex;
        std::optional<bool> answer;  // true: a 200 answer
    };
    // Held jointly, because the detached task may still be finishing after this coroutine has
    // returned.
    auto shared = std::make_shared<Shared>();
    auto round = stop.child();
    auto deadline = ctx->clock().now() + timeout;
    // The lambda takes parameters instead of captures: parameters are copied into the coroutine
    // frame, whereas captures would die with the temporary lambda while the task still runs.
    rt::spawn_detached(ctx->executor(), [](std::shared_ptr<ApiContext> ctx, std::shared_ptr<Shared> shared, rt::CancellationToken round) -> rt::Task<void> {
        auto r = co_await rt::race(round, ping_service(ctx));
        if (r) {
            std::lock_guard lock(shared->mutex);
            // A transport error and a status other than 200 both become false, which keeps an
            // empty `answer` for time-out or stop.
            shared->answer = r->has_value() && **r;
        }
        // Wakes the sleeper below as soon as the ping is over, so a quick answer does not wait for
        // the deadline.
        round.cancel();
    }(ctx, shared, round), "connectivity ping");
    co_await ctx->clock().sleep_until(deadline, round);
    // After a time-out this ends the ping still under way; an answer stored before the lock is
    // taken still counts.
    round.cancel();
    std::lock_guard lock(shared->mutex);
    if (shared->answer) co_return shared->answer;
    co_return std::nullopt;
}

}  // namespace

rt::Task<void> run_connectivity_monitor(ConnectivityMonitor monitor, rt::CancellationToken stop, ConnectivityConfig config,
                                        std::shared_ptr<ApiContext> ctx) {
    if (!ctx) ctx = current_api_context();
    auto& clock = ctx->clock();
    logger.info("ConnectivityMonitor starting");
    // Starts out as online without telling the listeners or on_change, since they are told only of
    // changes.
    monitor.state->online.store(true);
    std::uint32_t failures = 0;
    std::uint32_t successes = 0;
    std::optional<Mono> last_ping_ok;
    // Serves only to log a mode when it changes, not on each round.
    std::optional<std::string> mode;

    while (!stop.is_cancelled()) {
        ConnectivityInputs in;
        in.online = monitor.state->online.load();
        auto now_ms = ctx->monotonic_millis();
        in.since_success = since_mark(now_ms, ctx->last_api_success_ms.load());
        in.since_failure = since_mark(now_ms, ctx->last_api_failure_ms.load());
        if (last_ping_ok) in.since_ping_ok = std::chrono::duration_cast<milliseconds>(clock.now() - *last_ping_ok);
        in.rate_limited = rate_limit_remaining(*ctx).has_value();
        auto choice = choose_connectivity_mode(in, config);

        if (!mode || *mode != choice.mode) {
            log::Fields fields{{"mode", choice.mode}, {"online", in.online}};
            if (in.since_success) fields.emplace_back("since_success_ms", static_cast<std::uint64_t>(in.since_success->count()));
            if (in.since_failure) fields.emplace_back("since_failure_ms", static_cast<std::uint64_t>(in.since_failure->count()));
            fields.emplace_back("rate_limited", in.rate_limited);
            fields.emplace_back("next_check_secs", whole_secs(choice.next_check));
            logger.info("Connectivity monitor mode changed", std::move(fields));
            mode = choice.mode;
        }

        std::optional<bool> check;  // none: idle
        if (choice.mode == "probe") {
            auto answer = co_await ping_with_timeout(ctx, config.ping_timeout, stop);
            // A stop also leaves `answer` empty, so it has to be tested before that is counted as
            // a failed ping.
            if (stop.is_cancelled()) break;
            if (answer && *answer) {
                last_ping_ok = clock.now();
                check = true;
            } else {
                if (!answer) logger.warn("Ping timed out with no response", {{"timeout_secs", whole_secs(config.ping_timeout)}});
                check = false;
            }
        } else if (choice.mode == "assume-online") {
            check = true;
        }

        // An assumed success counts like a good ping, so it ends a failure streak and can help
        // bring the flag back. Idle rounds touch neither counter.
        if (check && *check) {
            ++successes;
            failures = 0;
            if (!monitor.state->online.load() && successes >= config.successes_to_online) {
                logger.info("Connectivity restored (" + std::to_string(successes) + " consecutive successes)",
                            {{"consecutive_successes", successes}});
                // Stored before the listeners are woken, so that they find the flag already true.
                // on_change runs inside this loop and holds up the next round until it returns.
                monitor.state->online.store(true);
                for (const auto& l : monitor.listeners) l->notify();
                if (monitor.on_change) monitor.on_change(true);
            }
        } else if (check) {
            ++failures;
            successes = 0;
            // With the default of 3, two failures followed by a success leave the flag alone,
            // because the success sets `failures` back to 0.
            if (monitor.state->online.load() && failures >= config.failures_to_offline) {
                logger.warn("Connectivity lost (" + std::to_string(failures) + " consecutive failures)",
                            {{"consecutive_failures", failures}});
                monitor.state->online.store(false);
                if (monitor.on_change) monitor.on_change(false);
            }
        }

        // Wait for the stop, a failed request or the next check, whichever comes first.
        auto round = stop.child();
        rt::spawn_detached(ctx->executor(), [](std::shared_ptr<ApiContext> ctx, rt::CancellationToken round) -> rt::Task<void> {
            // A failed request cuts the sleep short, and the next round then sees the fresh
            // failure mark.
            if (co_await ctx->api_failure_signal.wait(round)) round.cancel();
        }(ctx, round), "connectivity failure wait");
        co_await clock.sleep_until(clock.now() + choice.next_check, round);
        // Releases the failure waiter when the sleep ran its full time; otherwise each round would
        // leave one more task waiting on the signal.
        round.cancel();
    }
    logger.info("ConnectivityMonitor stopping");
}

}  // namespace quilta::api
