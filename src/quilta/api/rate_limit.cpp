/*
 * Turns HTTP 429 answers into one pause per API context and lets callers wait until it ends. The
 * response handler prefers a pause named by the server, first from the limit header and then from
 * Retry-After, and otherwise doubles its own pause with each counted refusal. The result lands in
 * the context's rate-limit state, guarded by its mutex. The gate polls that state through the
 * remaining-time query, which also clears a pause that has run out.
 */
#include "quilta/api/rate_limit.hpp"

#include <time.h>

#include <ctime>
#include <limits>

#include "base/log.hpp"

namespace quilta::api {

namespace {
const log::Logger logger("quilta_desktop_lib::quilta::api::rate_limit");
// All four bounds are whole seconds. A server may ask for up to 3600, while the pause computed
// from repeated refusals stops at 300.
constexpr std::uint64_t kMinServerPause = 1;
constexpr std::uint64_t kMaxServerPause = 3600;
constexpr std::uint64_t kBasePause = 5;
constexpr std::uint64_t kMaxPause = 300;
constexpr std::chrono::seconds kSameRefusal{1};

std::optional<std::int64_t> parse_http_date(std::string_view value) {
    std::tm tm{};
    const std::string text(value);
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // A null end means a mismatch, and leftover characters after "GMT" are refused too, so only a
    // complete date counts.
    if (!end || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}
}  // namespace

// Accepts an optional sign and decimal digits only; empty text, a lone sign, surrounding blanks or
// overflow give nothing.
std::optional<std::int64_t> parse_limit_expires(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    if (i == value.size()) return std::nullopt;
    std::int64_t out = 0;
    for (; i < value.size(); ++i) {
        char c = value[i];
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (__builtin_mul_overflow(out, 10, &out)) return std::nullopt;
        // Negative numbers are built downwards, so the smallest 64-bit value parses without
        // overflowing: "-12" goes 0, -1, -12.
        if (negative ? __builtin_sub_overflow(out, d, &out) : __builtin_add_overflow(out, d, &out)) return std::nullopt;
    }
    return out;
}

std::uint64_t cooldown_from_server(std::int64_t expires_unix_secs, std::int64_t now_unix_secs) {
    // value - now can leave the 64-bit range at either end; saturate instead of wrapping.
    std::int64_t delta = 0;
    if (__builtin_sub_overflow(expires_unix_secs, now_unix_secs, &delta))
        delta = expires_unix_secs > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    if (delta < 0) delta = 0;
    auto d = static_cast<std::uint64_t>(delta);
    // An expiry already past still pauses for 1 second, and one two hours ahead is cut to 3600.
    return std::clamp(d, kMinServerPause, kMaxServerPause);
}

std::uint64_t cooldown_from_hits(std::uint32_t episode_hits) {
    if (episode_hits == 0) episode_hits = 1;
    std::uint32_t shift = episode_hits - 1;
    if (shift >= 16) return kMaxPause;  // 5 * 2^16 is far beyond the cap
    // Hits 1 to 6 give 5, 10, 20, 40, 80 and 160 seconds; the seventh would give 320 and is capped
    // at 300.
    std::uint64_t secs = kBasePause << shift;
    return secs >= kMaxPause ? kMaxPause : secs;
}

std::optional<std::uint64_t> cooldown_from_retry_after(std::string_view value, std::int64_t now_unix_secs) {
    // The first character must be a digit, so signed values are not taken as delays. "120" becomes
    // now + 120 and comes back as 120 after the shared clamping.
    if (auto delay = parse_limit_expires(value); delay && !value.empty() && value.front() >= '0' && value.front() <= '9') {
        std::int64_t at = 0;
        if (__builtin_add_overflow(now_unix_secs, *delay, &at)) at = std::numeric_limits<std::int64_t>::max();
        return cooldown_from_server(at, now_unix_secs);
    }
    if (auto at = parse_http_date(value)) return cooldown_from_server(*at, now_unix_secs);
    return std::nullopt;
}

void handle_rate_limited_response(ApiContext& ctx, std::uint16_t status, const std::vector<std::string>& limit_headers,
                                  const std::vector<std::string>& retry_after) {
    if (status != 429) return;
    const auto now_secs = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(ctx.clock().wall_now().time_since_epoch()).count());
    std::optional<std::uint64_t> server_secs;
    if (!limit_headers.empty()) {
        if (auto v = parse_limit_expires(limit_headers.front())) server_secs = cooldown_from_server(*v, now_secs);
    }
    if (!server_secs && !retry_after.empty()) server_secs = cooldown_from_retry_after(retry_after.front(), now_secs);
    auto& s = ctx.rate_limit;
    std::lock_guard lock(s.mutex);
    auto now = ctx.clock().now();
    // Within a second of the last counted refusal, neither the hit count nor last_hit changes, so
    // a burst cannot inflate the backoff. A server-given pause still goes on to extend the end
    // below.
    if (s.last_hit && now - *s.last_hit < kSameRefusal) {
        // One refusal of requests that were in flight together: the pause it began stands.
        if (!server_secs) return;
    } else {
        if (s.last_hit && now - *s.last_hit < ctx.config().rate_limit_episode_window) {
            // Stops at the maximum, since wrapping to 0 would drop the backoff to its shortest
            // pause.
            if (s.episode_hits < std::numeric_limits<std::uint32_t>::max()) ++s.episode_hits;
        } else {
            s.episode_hits = 1;
        }
        s.last_hit = now;
    }
    std::uint64_t cooldown = server_secs ? *server_secs : cooldown_from_hits(s.episode_hits);
    auto end = now + std::chrono::seconds(cooldown);
    // The end only moves later here: a 5-second pause arriving while 200 seconds remain changes
    // nothing.
    if (!s.paused_until || *s.paused_until <= end) s.paused_until = end;
    logger.warn("Rate limited by server — pausing all API dispatch",
                {{"episode_hits", s.episode_hits}, {"cooldown_secs", cooldown}, {"from_server", server_secs.has_value()}});
}

void handle_rate_limited_response(const http::Response& response) {
    if (response.status() != 429) return;
    std::vector<std::string> values, retry_after;
    for (const auto& [k, v] : response.headers()) {
        // Response header names are already lower case, so plain equality is enough.
        if (k == kRateLimitHeader) values.push_back(v);
        if (k == kRetryAfterHeader) retry_after.push_back(v);
    }
    handle_rate_limited_response(*current_api_context(), response.status(), values, retry_after);
}

std::optional<rt::Clock::Duration> rate_limit_remaining(ApiContext& ctx) {
    auto& s = ctx.rate_limit;
    std::lock_guard lock(s.mutex);
    if (!s.paused_until) return std::nullopt;
    auto now = ctx.clock().now();
    if (now < *s.paused_until) return *s.paused_until - now;
    // Only the pause is cleared. The hit count and last_hit stay, so a refusal soon after resuming
    // can continue the same episode.
    s.paused_until.reset();
    logger.info("Rate-limit window elapsed — resuming API dispatch");
    return std::nullopt;
}

std::optional<rt::Clock::Duration> rate_limit_remaining() { return rate_limit_remaining(*current_api_context()); }

// Yields true once no pause is in force and false when max_wait runs out first. The context is
// held by value, which keeps it alive across suspensions.
rt::Task<bool> wait_for_rate_limit_gate(std::shared_ptr<ApiContext> ctx, rt::Clock::Duration max_wait) {
    auto& clock = ctx->clock();
    auto deadline = clock.now() + max_wait;
    for (;;) {
        auto remaining = rate_limit_remaining(*ctx);
        if (!remaining) co_return true;
        auto now = clock.now();
        if (now >= deadline) co_return false;
        // Sleeping ends at the pause's end or the deadline, whichever is earlier; the loop then
        // asks again because another refusal may have extended the pause meanwhile.
        co_await clock.sleep_until(std::min(now + *remaining, deadline), rt::CancellationToken());
    }
}

rt::Task<bool> wait_for_rate_limit_gate(rt::Clock::Duration max_wait) {
    // The current context is looked up at the call itself, not when the returned task is awaited.
    return wait_for_rate_limit_gate(current_api_context(), max_wait);
}

}  // namespace quilta::api
