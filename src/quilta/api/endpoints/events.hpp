// The user's event feed: one page of the search, and the acknowledgement of one event. Sent once
// with a 30 s limit, the status judged here, HTTP 401 as PollError::auth().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quilta/api/endpoints/activity_poll.hpp"

namespace quilta::api {

inline constexpr const char* kLifecycleEventNames[] = {
    "workspace_created", "workspace_deleted", "workspace_updated", "workspace_member_added", "workspace_member_removed",
    "share_created",     "share_deleted",     "share_updated",     "share_member_added",     "share_member_removed"};

struct EventEntry {
    std::optional<std::string> event_id;
    std::string name;
    std::optional<std::string> description, created;
    std::optional<bool> acknowledged;
    std::optional<std::string> category, subcategory, object_id, calling_user_id, calling_user_name, org_id, workspace_id, share_id,
        user_id, filename;
    std::optional<std::int64_t> file_size;
};

struct EventsSearchResponse {
    std::string result;
    std::vector<EventEntry> events;
};

// Strict: a key given twice (also a member under both of its names) is an error.
tl::expected<EventsSearchResponse, std::string> decode_events_search_response(std::string_view text);

// The "kinds" field of the page log: "cat/sub=N" for the 8 largest pairs (count, then category,
// then subcategory), then ",+{events} in {pairs} more kinds" for the rest.
std::string events_kinds_summary(const std::vector<EventEntry>& events);

rt::Task<tl::expected<EventsSearchResponse, PollError>> search_events(std::string access_token, std::string user_id, std::string created_min,
                                                                     std::uint32_t limit, std::uint32_t offset);
rt::Task<tl::expected<void, PollError>> acknowledge_event(std::string access_token, std::string event_id);

}  // namespace quilta::api
