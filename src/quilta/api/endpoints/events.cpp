/*
 * Fetches pages of a user's event feed and acknowledges single events. Both calls build a
 * bearer-authorized request, send it through one helper that times it, pass the answer to the
 * rate-limit handler and then judge the status themselves. A search answer is decoded strictly
 * into EventsSearchResponse, so one malformed entry fails the page, and a summary of the page is
 * then logged. Failures come back as PollError, with 401 kept apart as the auth case so that
 * callers can tell it from other errors.
 */
#include "quilta/api/endpoints/events.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/parse.hpp"
#include "json/time.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "quilta/api/rate_limit.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/stall.hpp"
#include "quilta/partial_list.hpp"

namespace quilta::api {
namespace {

log::Logger logger("quilta_desktop_lib::api::events");
using Json = json::Json;
using Fail = tl::unexpected<std::string>;

// Reads one optional text member, under `key` or its alias; both present is a duplicate.
tl::expected<std::optional<std::string>, std::string> text_member(const Json& e, const char* key, const char* alias = nullptr) {
    auto it = e.find(key);
    auto at = alias ? e.find(alias) : e.end();
    if (it != e.end() && at != e.end()) return Fail(fmt::format("duplicate field `{}`", key));
    if (it == e.end()) it = at;
    if (it == e.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Fail(json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// Stops at the first bad member and returns its message. Unknown keys are ignored, and `name` is
// the one member that must be there.
tl::expected<EventEntry, std::string> decode_entry(const Json& e) {
    if (!e.is_object()) return Fail(json::invalid_type(e, "struct EventEntry"));
    EventEntry out;
    auto name = text_member(e, "name", "event");
    if (!name) return Fail(name.error());
    // A null name ends here as well, since text_member reports null as absent.
    if (!*name) return Fail(std::string("missing field `name`"));
    out.name = **name;
    // Each row ties a member of EventEntry to its JSON key and an optional second spelling. A new
    // optional text member needs a row here, otherwise it stays empty without an error.
    struct Text {
        std::optional<std::string> EventEntry::*member;
        const char* key;
        const char* alias;
    };
    const Text texts[] = {{&EventEntry::event_id, "event_id", nullptr},         {&EventEntry::description, "description", nullptr},
                          {&EventEntry::created, "created", nullptr},           {&EventEntry::category, "category", nullptr},
                          {&EventEntry::subcategory, "subcategory", "sub_category"}, {&EventEntry::object_id, "object_id", nullptr},
                          {&EventEntry::calling_user_id, "calling_user_id", "calling_user"},
                          {&EventEntry::calling_user_name, "calling_user_name", nullptr},
                          {&EventEntry::org_id, "org_id", nullptr},             {&EventEntry::workspace_id, "workspace_id", nullptr},
                          {&EventEntry::share_id, "share_id", nullptr},         {&EventEntry::user_id, "user_id", nullptr},
                          {&EventEntry::filename, "filename", nullptr}};
    for (const auto& t : texts) {
        auto v = text_member(e, t.key, t.alias);
        if (!v) return Fail(v.error());
        out.*t.member = std::move(*v);
    }
    if (auto it = e.find("acknowledged"); it != e.end() && !it->is_null()) {
        if (!it->is_boolean()) return Fail(json::invalid_type(*it, "a boolean"));
        out.acknowledged = it->get<bool>();
    }
    if (auto it = e.find("file_size"); it != e.end() && !it->is_null()) {
        // A number that cannot be read as a signed 64-bit integer fails the entry, and with it the
        // page.
        auto n = json::read_integer<std::int64_t>(*it);
        if (!n) return Fail(n.error().message);
        out.file_size = *n;
    }
    return out;
}

// Tries RFC 3339 first and then the UTC display form. Text in neither form gives nothing rather
// than an error, so an odd timestamp does not cost the caller the page.
std::optional<UtcTime> event_time(const std::optional<std::string>& created) {
    if (!created) return std::nullopt;
    if (auto t = parse_rfc3339(*created)) return t;
    return parse_utc_display(*created);
}

// Sends once with the 30 s limit, feeding the connectivity and stall records.
rt::Task<tl::expected<http::Response, PollError>> send_events_api_request(http::Request request, std::string url) {
    const auto started = api_context().clock().now();
    request.timeout = std::chrono::seconds(30);
    auto sent = co_await send_once_observed(std::move(request));
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(api_context().clock().now() - started).count();
    if (!sent) {
        // An error without a transport part is reported as timed_out=false.
        const auto* t = sent.error().transport();
        co_return tl::unexpected(PollError(sent.error().context(fmt::format("{} failed after {}ms (timed_out={})", url, elapsed_ms, t && t->is_timeout()))));
    }
    // From 5000 ms up the request is logged as a warning; 4999 ms is still a debug line.
    if (elapsed_ms >= 5000) logger.warn("Events API request was slow", {{"url", url}, {"elapsed_ms", elapsed_ms}});
    else logger.debug("Events API request completed", {{"url", url}, {"elapsed_ms", elapsed_ms}});
    co_return std::move(*sent);
}

http::Request events_request(const std::string& url, const std::string& access_token) {
    http::Request request;
    request.url = url;
    request.set_header("accept", "application/json");
    request.set_header("authorization", "Bearer " + access_token, true);
    return request;
}

}  // namespace

// Fails with a message when the text is not an object, lacks `result`, or holds a bad entry. A
// missing `events` key gives an empty list, but an explicit null there is an error because it is
// not an array.
tl::expected<EventsSearchResponse, std::string> decode_events_search_response(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return Fail(value.error().message);
    if (!value->is_object()) return Fail(json::invalid_type(*value, "struct EventsSearchResponse"));
    EventsSearchResponse out;
    auto result = value->find("result");
    if (result == value->end()) return Fail(std::string("missing field `result`"));
    // The field may arrive in several JSON types and is brought to text: true becomes "yes", false
    // "no", a string stays as it is, and a number such as 1 becomes "1".
    if (result->is_boolean()) out.result = result->get<bool>() ? "yes" : "no";
    else if (result->is_string()) out.result = result->get<std::string>();
    else out.result = json::compact_text(*result);
    if (auto it = value->find("events"); it != value->end()) {
        if (!it->is_array()) return Fail(json::invalid_type(*it, "a sequence"));
        for (const auto& e : *it) {
            auto entry = decode_entry(e);
            if (!entry) return Fail(entry.error());
            out.events.push_back(std::move(*entry));
        }
    }
    return out;
}

// Events lacking a category or subcategory are counted under "?", and an empty list gives an empty
// string.
std::string events_kinds_summary(const std::vector<EventEntry>& events) {
    std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
    for (const auto& e : events) ++counts[{e.category.value_or("?"), e.subcategory.value_or("?")}];
    std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> pairs(counts.begin(), counts.end());
    // The map hands the pairs over in name order, and a stable sort keeps that order among equal
    // counts, so the same events give the same text.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    std::uint64_t rest_events = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i < 8) out += fmt::format("{}{}/{}={}", i ? "," : "", pairs[i].first.first, pairs[i].first.second, pairs[i].second);
        else rest_events += pairs[i].second;
    }
    // With ten kinds whose two smallest counts are 3 and 1, the tail reads ",+4 in 2 more kinds".
    if (pairs.size() > 8) out += fmt::format(",+{} in {} more kinds", rest_events, pairs.size() - 8);
    return out;
}

// Runs in a fixed order: send, rate-limit handling, status, body, decode, log. The parameters are
// taken by value because they must outlive the suspensions of the coroutine.
rt::Task<tl::expected<EventsSearchResponse, PollError>> search_events(std::string access_token, std::string user_id, std::string created_min,
                                                                     std::uint32_t limit, std::uint32_t offset) {
    const auto url = api_context().config().api_base_url + "v1.0/events/search/";
    auto request = events_request(url + "?" + form_urlencode({{"user_id", user_id},
                                                              {"created-min", created_min},
                                                              {"visibility", "external"},
                                                              {"limit", std::to_string(limit)},
                                                              {"offset", std::to_string(offset)}}),
                                  access_token);
    auto sent = co_await send_events_api_request(std::move(request), url);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    // Called before the status is judged, so error answers reach the rate-limit handler too.
    handle_rate_limited_response(*sent);
    const auto status = sent->status();
    if (status == 401) {
        logger.warn("Events search received 401 Unauthorized", {{"url", url}});
        co_return tl::unexpected(PollError::auth());
    }
    if (status < 200 || status > 299) {
        // The body is read here for the log alone; if reading it fails, an empty text is logged
        // and the status error is still returned.
        auto body = co_await sent->text();
        logger.warn("Events search error response", {{"status", status}, {"body", body ? *body : std::string()}});
        co_return tl::unexpected(PollError(GeneralError(fmt::format("Events search failed with status {} (url={})", status_with_reason(status), url))));
    }
    auto body = co_await sent->text();
    if (!body) {
        const bool timed_out = body.error().is_timeout();
        co_return tl::unexpected(PollError(GeneralError::from_transport(body.error()).context(fmt::format("{} body read failed (timed_out={})", url, timed_out))));
    }
    auto decoded = decode_events_search_response(*body);
    if (!decoded) {
        logger.error("Failed to parse events search response", {{"error", decoded.error()}, {"body", *body}});
        co_return tl::unexpected(PollError(GeneralError(decoded.error())));
    }
    // Successful pages log a cut copy of the body, whereas the failure path above logs the whole
    // text that would not parse.
    const auto logged = cut_chars(*body, 500);
    if (decoded->events.empty()) {
        logger.debug("Events search raw response (no events)", {{"body", logged}});
        co_return std::move(*decoded);
    }
    // The raw `created` text is kept beside the parsed time, so entries compare by time but are
    // logged as the server wrote them. Entries without a readable time are left out of newest and
    // oldest, yet still count as events and lifecycle events.
    std::optional<std::pair<UtcTime, std::string>> newest, oldest;
    std::uint64_t lifecycle = 0;
    for (const auto& e : decoded->events) {
        if (std::find(std::begin(kLifecycleEventNames), std::end(kLifecycleEventNames), e.name) != std::end(kLifecycleEventNames)) ++lifecycle;
        auto t = event_time(e.created);
        if (!t) continue;
        if (!newest || *t > newest->first) newest = {{*t, *e.created}};
        if (!oldest || *t < oldest->first) oldest = {{*t, *e.created}};
    }
    // The page number starts at 1: offset 200 with limit 100 gives 200 / 100 + 1 = 3. Raising the
    // limit to at least 1 prevents a division by zero.
    logger.info("Events search page", {{"count", decoded->events.size()},
                                       {"offset", offset},
                                       {"page", offset / std::max<std::uint32_t>(limit, 1) + 1},
                                       {"newest", newest ? newest->second : std::string("?")},
                                       {"oldest", oldest ? oldest->second : std::string("?")},
                                       {"kinds", events_kinds_summary(decoded->events)},
                                       {"lifecycle", lifecycle}});
    logger.debug("Events search raw response", {{"body", logged}});
    co_return std::move(*decoded);
}

// Success means a status from 200 to 299; the answer's body is not read. The id is escaped so that
// it stays a single path segment.
rt::Task<tl::expected<void, PollError>> acknowledge_event(std::string access_token, std::string event_id) {
    const auto url = api_context().config().api_base_url + fmt::format("v1.0/event/{}/ack/", encode_path_segment(event_id));
    auto sent = co_await send_events_api_request(events_request(url, access_token), url);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    handle_rate_limited_response(*sent);
    const auto status = sent->status();
    if (status == 401) {
        logger.warn("Event acknowledge received 401 Unauthorized", {{"url", url}});
        co_return tl::unexpected(PollError::auth());
    }
    if (status < 200 || status > 299)
        co_return tl::unexpected(PollError(GeneralError(fmt::format("Event acknowledge failed with status {} (url={})", status_with_reason(status), url))));
    co_return tl::expected<void, PollError>();
}

}  // namespace quilta::api
