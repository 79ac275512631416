// The rate-limit gate: a 429 answer closes one process-wide pause of API dispatch, taken from the
// service's "x-zv-limit-expires" header (absolute Unix seconds) or grown exponentially within an
// episode of 429 answers. Advisory: sending never waits here; background loops ask the gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quilta/api/context.hpp"
#include "quilta/api/http_client.hpp"

namespace quilta::api {

inline constexpr const char* kRateLimitHeader = "x-zv-limit-expires";
inline constexpr const char* kRetryAfterHeader = "retry-after";

// Pure parts, exposed for tests.
// The header value as signed 64-bit seconds, or none when it is not visible ASCII or not a
// whole optionally signed decimal number.
std::optional<std::int64_t> parse_limit_expires(std::string_view value);
// Pause in whole seconds from the server's expiry: clamped to 1..3600, saturating on overflow.
std::uint64_t cooldown_from_server(std::int64_t expires_unix_secs, std::int64_t now_unix_secs);
// Pause without the header: 5 s doubling per hit of the episode, capped at 300 s.
std::uint64_t cooldown_from_hits(std::uint32_t episode_hits);
// Pause in whole seconds from a "Retry-After" value (delay seconds or an HTTP date), clamped as
// the service's own header is; none when it reads as neither.
std::optional<std::uint64_t> cooldown_from_retry_after(std::string_view value, std::int64_t now_unix_secs);

// Inspects a just-received answer; does nothing unless its status is 429. The body is untouched.
// The service's expiry header decides the pause, else "Retry-After", else the episode. 429s
// within a second of the last counted one answer requests sent together (a cohort of long polls)
// and count as that one hit.
void handle_rate_limited_response(ApiContext& ctx, std::uint16_t status, const std::vector<std::string>& limit_headers,
                                  const std::vector<std::string>& retry_after = {});
void handle_rate_limited_response(const http::Response& response);

// Time left of the current pause; clears and logs a pause that has ended.
std::optional<rt::Clock::Duration> rate_limit_remaining(ApiContext& ctx);
std::optional<rt::Clock::Duration> rate_limit_remaining();

// True as soon as the gate is open; false when `max_wait` ran out with the gate still closed.
rt::Task<bool> wait_for_rate_limit_gate(std::shared_ptr<ApiContext> ctx, rt::Clock::Duration max_wait);
rt::Task<bool> wait_for_rate_limit_gate(rt::Clock::Duration max_wait);

}  // namespace quilta::api
