// The account-wide events poll: pages through the events created since the cursor, stores them
// for the activity view, re-lists the containers after lifecycle events, maps storage events to
// dirty marks, and advances the cursor only after a fully drained fetch; polls that cannot
// drain are counted as stalls, which eventually re-list every container.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quilta/api/endpoints/events.hpp"
#include "runtime/runtime.hpp"
#include "sync/events_poll/dirty_mapping.hpp"
#include "sync/long_poll/long_poll.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

inline constexpr std::string_view kEventsTruncatedFault = "events drain truncated by page budget";
inline constexpr std::string_view kEventsFailedFault = "events poll request failed";

struct EventsPollTargets {
    std::unordered_set<std::string> workspaces;
    std::unordered_set<std::string> shares;
};
// Joined workspaces and external shares, whatever their container state.
EventsPollTargets load_events_poll_targets(db::DbConnection& conn);
// The same, or the database error: the containers whose changes this client follows.
Result<EventsPollTargets> load_followed_containers(db::DbConnection& conn);
bool is_followed(const EventsPollTargets& followed, const state::LongPollTarget& container);
// A joined workspace or an external share; true also when that cannot be read.
bool is_followed_container(db::DbConnection& conn, const state::LongPollTarget& container);
// The ids of `after` that `before` lacks, in `after`'s order.
std::vector<std::string> new_target_ids(const std::unordered_set<std::string>& after, const std::unordered_set<std::string>& before);
bool is_storage_event(const api::EventEntry& event);

using EventsSearchResult = tl::expected<api::EventsSearchResponse, api::PollError>;
using EventsSearcher = std::function<rt::Task<EventsSearchResult>(std::string token, std::string user_id, std::string created_min,
                                                                  std::uint32_t limit, std::uint32_t offset)>;

struct EventsPollDeps {
    EventsSearcher search;
    RateGate gate = default_rate_gate();
    MappingDeps mapping = default_mapping_deps();
};
std::shared_ptr<const EventsPollDeps> default_events_poll_deps();

struct EventsDrain {
    enum class Outcome { FullyDrained, PageBudgetExceeded, FetchFailed };
    std::vector<api::EventEntry> events;
    Outcome outcome = Outcome::FullyDrained;
    std::optional<api::PollError> error;  // FetchFailed
};

rt::Task<EventsDrain> walk_event_pages(SyncApp app, const EventsPollDeps& deps, std::string token, std::string user_id,
                                       std::string created_min);

// A 401, or a carried service error with status 401 or an authentication failure code.
bool is_unauthorized(const api::PollError& error);

// Counts a poll that ended without writing the cursor; at 3, 6, 12, 24... every container is marked.
void note_events_poll_stall(const SyncApp& app, const std::string& created_min);

rt::Task<void> resync_containers_after_lifecycle_events(SyncApp app, std::shared_ptr<const LongPollDeps> long_poll = nullptr);

rt::Task<void> run_events_poll(SyncApp app, rt::CancellationToken cancel, std::shared_ptr<const EventsPollDeps> deps = nullptr,
                               std::shared_ptr<const LongPollDeps> long_poll = nullptr);

}  // namespace quilta::sync
