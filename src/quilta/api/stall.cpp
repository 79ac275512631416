/*
 * Turns repeated unanswered requests into one replacement of the shared client. Callers report
 * each failure class to track_deadline_stall and each success to reset_stall_counter; both work on
 * the same counter under ctx.stall.mutex. Once the run reaches the configured threshold, and the
 * last discard is long enough ago, a new client is installed and a detached probe is sent on that
 * same client. The probe only logs, so its outcome doesn't feed back into the counter.
 */
#include "quilta/api/stall.hpp"

#include "base/log.hpp"

namespace quilta::api {

namespace {
const log::Logger logger("quilta_desktop_lib::quilta::api::stall");

// A negative difference is clamped to 0, since the cast to unsigned would turn it into a huge
// value.
std::uint64_t ms_since(const rt::Clock& clock, Mono start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

bool track_deadline_stall(ApiContext& ctx, const std::string& cls) {
    std::uint32_t n = 0;
    {
        // Held only while the counters are judged; building and installing the client happen after
        // it is released.
        std::lock_guard lock(ctx.stall.mutex);
        auto now = ctx.clock().now();
        // Other failure classes neither extend the run nor end it.
        if (cls != "deadline") return false;
        auto& s = ctx.stall;
        if (s.expired_in_a_row < UINT32_MAX) ++s.expired_in_a_row;
        if (s.expired_in_a_row < ctx.config().stall_threshold) return false;
        // The count is kept here. With threshold 3 and spacing 60 s, a third expiry at 20 s after
        // a discard returns false, and the next one at 61 s raises the count to 4 and discards at
        // once.
        if (s.last_discard && now - *s.last_discard < ctx.config().discard_spacing) return false;
        n = s.expired_in_a_row;
        // Both fields change before the lock is released, so a concurrent caller starts from a
        // count of 0 and the new time instead of discarding a second time for the same run.
        s.last_discard = now;
        s.expired_in_a_row = 0;
    }
    auto fresh = ctx.build_client();
    ctx.replace_client(fresh);
    logger.warn("Consecutive API requests expired with no answer — discarding the connection pool",
                {{"expired_in_a_row", n}});
    // The detached task gets shared ownership of the context, because it can outlive this call.
    rt::spawn_detached(ctx.executor(), probe_replacement_connection(ctx.shared_from_this(), fresh),
                       "probe_replacement_connection");
    return true;
}

bool track_deadline_stall(const std::string& cls) { return track_deadline_stall(*current_api_context(), cls); }

void reset_stall_counter(ApiContext& ctx) {
    std::lock_guard lock(ctx.stall.mutex);
    ctx.stall.expired_in_a_row = 0;
}

void reset_stall_counter() { reset_stall_counter(*current_api_context()); }

rt::Task<void> probe_replacement_connection(std::shared_ptr<ApiContext> ctx, http::ClientHandle client) {
    http::Request req;
    req.method = "GET";
    req.url = ctx->config().api_base_url + "current/ping/";
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ctx->config().probe_timeout);
    // Taken before the send, which moves req away.
    const auto log_url = redact_url(req.url);
    auto start = ctx->clock().now();
    auto result = co_await client->send(std::move(req));
    if (result) {
        logger.warn("Stall probe answered on the replacement connection",
                    {{"url", log_url}, {"elapsed_ms", ms_since(ctx->clock(), start)}, {"status", result->status()},
                     {"version", result->version()}});
    } else {
        auto err = GeneralError::from_transport(std::move(result.error()));
        logger.warn("Stall probe got no answer either",
                    {{"url", log_url}, {"elapsed_ms", ms_since(ctx->clock(), start)}, {"class", classify_send_failure(err)},
                     {"error", format_error_chain(err)}});
    }
}

}  // namespace quilta::api
