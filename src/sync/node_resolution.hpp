// Places a service node id in the stored tree of its container: the folder an id names, or the
// folder that holds a stored node. Reads only; a failed statement counts as no row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "state/dirty_marks.hpp"

namespace quilta::sync {

// "root" for the container's top (the id "root" or the container id), else the normalized id
// when the container stores a folder under it.
std::optional<std::string> resolve_event_parent(db::DbConnection& conn, const state::LongPollTarget& container,
                                                std::string_view parent_id);
// The folder reference of the folder holding a stored node (`node_id` already normalized): "root",
// the parent's service id, or its local id while it has none.
std::optional<std::string> resolve_event_node(db::DbConnection& conn, const state::LongPollTarget& container,
                                              std::string_view node_id);
// The six event names that create a node.
bool is_create_event(std::string_view name);

}  // namespace quilta::sync
