/*
 * Sorts the storage keys of one long-poll answer into work for the sync. Each key is parsed; those
 * that name a node are resolved to a folder through the database, and that folder is marked dirty.
 * Keys without a node are judged last, because their meaning depends on how many folders were
 * marked. Whatever cannot be placed is counted for the caller.
 */
#include "sync/activity_mapping.hpp"

#include <vector>

#include "base/log.hpp"
#include "sync/node_resolution.hpp"
#include "sync/propagation.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::activity_mapping");
}  // namespace

// Splits at every colon, so there is at least one piece and pieces[0] exists. "storage:12:7" gives
// node 12 and parent 7; "storage:1:2:3" has four pieces and leaves both unset.
std::optional<StorageActivityKey> parse_activity_key(std::string_view key, std::string_view value) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const auto at = key.find(':', from);
        pieces.emplace_back(key.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    if (pieces[0] != "storage") return std::nullopt;
    StorageActivityKey out{std::nullopt, std::nullopt, std::string(value)};
    if (pieces.size() == 2 || pieces.size() == 3) out.node = pieces[1];
    if (pieces.size() == 3) out.parent = pieces[2];
    return out;
}

// Tests for the colon as well, so that a key such as "storagebox" does not match, in line with
// parse_activity_key.
bool has_storage_key(const std::map<std::string, std::string>& activity) {
    for (const auto& [key, _] : activity)
        if (key == "storage" || key.starts_with("storage:")) return true;
    return false;
}

ActivityPlacement place_storage_activity(state::AppState& app, const state::LongPollTarget& container,
                                         const std::map<std::string, std::string>& activity,
                                         const std::optional<std::string>& sent_lastactivity) {
    ActivityPlacement out;
    std::vector<StorageActivityKey> keys;
    for (const auto& [key, value] : activity)
        if (auto parsed = parse_activity_key(key, value)) keys.push_back(std::move(*parsed));
    out.keys = keys.size();
    // All or nothing: 65 keys give 65 unplaceable and no marks, and the database is not touched.
    if (keys.size() > kPlacementCap) {
        logger.info("Activity payload names more folders than the placement cap \u2014 re-listing the container instead",
                    {{"keys", out.keys}, {"cap", kPlacementCap}});
        out.unplaceable = static_cast<std::uint32_t>(keys.size());
        return out;
    }
    auto conn = app.get_db_connection();
    if (!conn) {
        logger.warn("No DB connection for activity mapping; falling back to the parked signal");
        out.unplaceable = static_cast<std::uint32_t>(keys.size());
        return out;
    }
    std::vector<const StorageActivityKey*> aggregates;
    for (const auto& k : keys) {
        if (!k.node) {
            aggregates.push_back(&k);
            continue;
        }
        const std::string node = normalize_node_id(*k.node);
        std::optional<std::string> folder;
        if (!k.parent) {
            folder = resolve_event_parent(*conn, container, *k.node);
            if (!folder) folder = resolve_event_node(*conn, container, node);
        } else {
            folder = resolve_event_parent(*conn, container, *k.parent);
            if (!folder) {
                ++out.unplaceable;
                continue;
            }
            // A node that does not resolve locally gets a probe, but its parent folder is still
            // marked below.
            if (!resolve_event_node(*conn, container, node)) {
                arm_propagation_probe(container.id, node, "activity", "folder", k.value);
                ++out.probes_armed;
            }
        }
        if (!folder) {
            ++out.unplaceable;
            continue;
        }
        // The count is of keys, not of distinct folders: two keys that resolve to the same folder
        // add 2.
        app.dirty_marks->mark_folder_dirty(container, *folder);
        ++out.folder_marks;
    }
    const auto sent = sent_lastactivity ? state::parse_activity_time(*sent_lastactivity) : std::nullopt;
    for (const auto* a : aggregates) {
        // If either time is missing or does not parse, the aggregate counts as unplaceable, as it
        // does when no folder was marked.
        const auto at = state::parse_activity_time(a->value);
        // Already covered: the folders it sums up were marked and it is no newer than what we sent.
        if (out.folder_marks > 0 && sent && at && *at <= *sent) ++out.stale_aggregates;
        else ++out.unplaceable;
    }
    return out;
}

}  // namespace quilta::sync
