// The storage events of one events poll as dirty marks: placed in stored folders where the tree
// can, from the service's node details for new and moved nodes within a small budget, and as
// container re-lists otherwise. Delete events pre-flag their rows and leave tombstones; restores
// lift them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "quilta/api/endpoints/events.hpp"
#include "runtime/runtime.hpp"
#include "state/dirty_marks.hpp"
#include "sync/api.hpp"
#include "sync/services.hpp"

namespace quilta::sync {

using db::DELETE_PREFLAG_SENTINEL;

bool is_lifecycle_event(std::string_view name);
// The container an event belongs to: its workspace when it names one, else its share.
std::optional<state::LongPollTarget> event_container(const api::EventEntry& event);

void record_delete_event(db::DbConnection& conn, const api::EventEntry& event);
void lift_delete_tombstone(db::DbConnection& conn, const state::LongPollTarget& container, const std::string& node_id);

using NodeDetailsFetcher =
    std::function<rt::Task<std::optional<NodeDetails>>(state::AppState&, storage::ContainerRef, std::string node_id)>;
using RateLimitRemaining = std::function<std::optional<rt::Clock::Duration>()>;

struct MappingDeps {
    NodeDetailsFetcher details;
    RateLimitRemaining rate_limit;
};
MappingDeps default_mapping_deps();

rt::Task<void> map_storage_events_to_marks(SyncApp app, std::vector<api::EventEntry> events, bool window_fully_drained,
                                           MappingDeps deps = default_mapping_deps());

}  // namespace quilta::sync
