/*
 * Runs one activity long poll: builds the URL and cursor, sends a single request, judges the HTTP
 * status and decodes the body strictly. The send step reports each outcome to the shared
 * connectivity and stall records before the poll looks at the result. A 401 becomes a distinct
 * authentication failure, while other failures carry a general error. There is no retry or loop
 * here; the caller decides when to poll again and with which cursor.
 */
#include "quilta/api/endpoints/activity_poll.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/parse.hpp"
#include "json/time.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "quilta/api/rate_limit.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/stall.hpp"

namespace quilta::api {
namespace {

log::Logger logger("quilta_desktop_lib::api::activity_poll");



}  // namespace

rt::Task<tl::expected<http::Response, GeneralError>> send_once_observed(http::Request request) {
    // Success here means that a response arrived, whatever its status: a 401 or 500 still comes
    // back as a value for the caller to judge.
    auto raw = co_await get_shared_http_client()->send(std::move(request));
    tl::expected<http::Response, GeneralError> sent =
        raw ? tl::expected<http::Response, GeneralError>(std::move(*raw)) : tl::unexpected(GeneralError::from_transport(raw.error()));
    // Both records see failures as well as responses, so they must run before the result is
    // returned.
    record_send_outcome(sent);
    observe_request_outcome(sent);
    co_return sent;
}

// Only "result" is required. The error texts name the field or type at fault and end up in the
// caller's PollError.
tl::expected<ActivityPollResponse, std::string> decode_activity_poll_response(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return tl::unexpected(value.error().message);
    const auto& v = *value;
    if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "struct ActivityPollResponse"));
    ActivityPollResponse out;
    auto result = v.find("result");
    if (result == v.end()) return tl::unexpected(std::string("missing field `result`"));
    if (!result->is_boolean()) return tl::unexpected(json::invalid_type(*result, "a boolean"));
    out.result = result->get<bool>();
    // A missing or null cursor both leave lastactivity empty; any other non-string is an error.
    if (auto it = v.find("lastactivity"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return tl::unexpected(json::invalid_type(*it, "a string"));
        out.lastactivity = it->get<std::string>();
    }
    // Takes an object of strings or an array. An array, whatever it holds, leaves the map empty,
    // as does a missing key; null or a scalar is an error, and so is one non-string value in the
    // object.
    if (auto it = v.find("activity"); it != v.end()) {
        const char* kNoVariant = "data did not match any variant of untagged enum ActivityField";
        if (it->is_object()) {
            for (const auto& [key, item] : it->items()) {
                if (!item.is_string()) return tl::unexpected(std::string(kNoVariant));
                out.activity.emplace(key, item.get<std::string>());
            }
        } else if (!it->is_array()) {
            return tl::unexpected(std::string(kNoVariant));
        }
    }
    return out;
}

std::string activity_cursor_sent_form(const std::string& cursor) {
    // An already converted cursor passes through, so applying this function twice gives the same
    // text as applying it once.
    if (cursor.size() >= 4 && cursor.compare(cursor.size() - 4, 4, " UTC") == 0) return cursor;
    if (auto t = parse_rfc3339(cursor)) {
        // "2025-03-01T08:00:00.000000Z" -> "2025-03-01 08:00:00.000000 UTC"
        auto text = format_utc_timestamp(*t);
        // Index 10 is the "T" after the ten characters of "2025-03-01"; the pop_back then removes
        // the final "Z".
        text[10] = ' ';
        text.pop_back();
        return text + " UTC";
    }
    // For text that is not a time: "x1T2ZZ" loses both "Z"s, its first "T" becomes a blank, and
    // the result is "x1 2 UTC".
    std::string s = cursor;
    while (!s.empty() && s.back() == 'Z') s.pop_back();
    if (auto p = s.find('T'); p != std::string::npos) s[p] = ' ';
    return s + " UTC";
}

rt::Task<tl::expected<ActivityPollResponse, PollError>> poll_activity(std::string access_token, std::string container_id,
                                                                     std::optional<std::string> cursor, std::uint64_t wait_secs,
                                                                     std::string fields) {
    auto& ctx = api_context();
    const auto url = ctx.config().api_base_url + fmt::format("v1.0/activity/poll/{}/", encode_path_segment(container_id));
    std::vector<std::pair<std::string, std::string>> query{{"wait", std::to_string(wait_secs)}, {"fields", fields}, {"updated", "1"}};
    std::optional<std::string> sent_cursor;
    // With no cursor the lastactivity parameter is left out altogether, not sent empty.
    if (cursor) {
        sent_cursor = activity_cursor_sent_form(*cursor);
        query.emplace_back("lastactivity", *sent_cursor);
    }
    // The limit must outlast the server's wait, or a quiet poll would end as a time-out. A wait of
    // 95 s gives 125000 ms.
    const auto limit = activity_poll_time_limit(wait_secs);
    http::Request request;
    request.method = "GET";
    request.url = url + "?" + form_urlencode(query);
    request.set_header("accept", "application/json");
    request.set_header("authorization", "Bearer " + access_token, true);
    request.timeout = limit;

    const auto started = monotonic_millis();
    auto sent = co_await send_once_observed(std::move(request));
    if (!sent) {
        // Null when the failure isn't a transport one, hence the t && tests; both flags then read
        // false.
        const auto* t = sent.error().transport();
        co_return tl::unexpected(PollError(sent.error().context(fmt::format("activity poll failed after {}ms of {}ms (timed_out={}, refused={})",
                                                                          monotonic_millis() - started, limit.count(),
                                                                          t && t->is_timeout(), t && t->is_connect()))));
    }
    // Runs before the status checks because those return early, and a rate-limited answer would
    // otherwise go unhandled.
    handle_rate_limited_response(*sent);
    const auto status = sent->status();
    if (status == 401) {
        logger.warn("Activity poll received 401 Unauthorized", {{"url", url}});
        co_return tl::unexpected(PollError::auth());
    }
    // Every status outside 200 to 299 fails here, so a 304 is an error and its body isn't decoded.
    if (status < 200 || status > 299)
        co_return tl::unexpected(PollError(GeneralError(fmt::format("Activity poll failed with status {} (url={})", status_with_reason(status), url))));
    auto body = co_await sent->text();
    if (!body) co_return tl::unexpected(PollError(GeneralError::from_transport(body.error())));
    auto decoded = decode_activity_poll_response(*body);
    if (!decoded) {
        logger.error("Failed to parse activity poll response", {{"error", decoded.error()}, {"body", *body}});
        co_return tl::unexpected(PollError(GeneralError(decoded.error())));
    }
    // Polls that bring no activity are left out of the debug log.
    if (!decoded->activity.empty()) {
        nlohmann::json pairs = nlohmann::json::array();
        // Each entry becomes a two-element array, so {"a":"b"} is logged as [["a","b"]].
        for (const auto& [k, v] : decoded->activity) pairs.push_back({k, v});
        logger.debug("Activity poll response", {{"container_id", container_id},
                                                {"sent_lastactivity", sent_cursor.value_or("<none>")},
                                                {"result", decoded->result},
                                                {"activity", log::Raw{pairs.dump()}},
                                                {"next_lastactivity", decoded->lastactivity.value_or("<none>")}});
    }
    co_return std::move(*decoded);
}

}  // namespace quilta::api
