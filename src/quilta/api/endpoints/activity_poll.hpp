// The per-container activity long poll: sent once on the shared client, the status judged here,
// HTTP 401 reported as an authentication failure the caller answers with a token refresh.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "quilta/api/error.hpp"
#include "quilta/api/http_client.hpp"
#include "runtime/runtime.hpp"

namespace quilta::api {

inline constexpr const char* kAuthPollErrorText = "Authentication failed (401 Unauthorized)";

// The failure of a poll-style request; `is_auth()` marks the HTTP 401 case.
class PollError {
public:
    static PollError auth() { return PollError(GeneralError(kAuthPollErrorText), true); }
    PollError(GeneralError error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
    bool is_auth() const { return auth_; }
    const GeneralError& error() const { return error_; }
    std::string text() const { return error_.text(); }

private:
    PollError(GeneralError error, bool auth) : error_(std::move(error)), auth_(auth) {}
    GeneralError error_;
    bool auth_ = false;
};

struct ActivityPollResponse {
    bool result = false;
    std::optional<std::string> lastactivity;
    std::map<std::string, std::string> activity;
};

// Sends once on the shared client and reports the outcome to the connectivity and stall records.
rt::Task<tl::expected<http::Response, GeneralError>> send_once_observed(http::Request request);

// Decodes an answer body; a key given twice is an error.
tl::expected<ActivityPollResponse, std::string> decode_activity_poll_response(std::string_view text);

// The cursor as sent: unchanged when it ends with " UTC"; an RFC 3339 time in UTC as
// "%Y-%m-%d %H:%M:%S%.6f UTC"; otherwise trailing "Z"s dropped, the first "T" made a blank, " UTC" added.
std::string activity_cursor_sent_form(const std::string& cursor);

// The request's own time limit: the wait plus 30 s.
inline std::chrono::milliseconds activity_poll_time_limit(std::uint64_t wait_secs) {
    return std::chrono::milliseconds((wait_secs + 30) * 1000);
}

rt::Task<tl::expected<ActivityPollResponse, PollError>> poll_activity(std::string access_token, std::string container_id,
                                                                     std::optional<std::string> cursor, std::uint64_t wait_secs,
                                                                     std::string fields);

}  // namespace quilta::api
