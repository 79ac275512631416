/*
 * Turns the storage events of one events poll into dirty marks: for a single folder where the
 * changed node's folder can be found, for the whole container where it cannot.
 * map_storage_events_to_marks first places the events against the stored tree, where deletes and
 * restores are also written to the database, then asks the service about nodes still unplaced, and
 * last sets the marks. The steps are joined by a list of EventPlacement values, and no database
 * connection is held during the lookups. A missing connection, a rate limit, a spent budget or a
 * missing answer widens the mark to the container and does not lose the event.
 */
#include "sync/events_poll/dirty_mapping.hpp"

#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/log.hpp"
#include "db/helpers/node_tombstones.hpp"
#include "quilta/api/rate_limit.hpp"
#include "runtime/blocking.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/node_resolution.hpp"
#include "sync/propagation.hpp"

namespace quilta::sync {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::events_poll::dirty_mapping");

using Key = state::LongPollTarget;
using Kind = state::LongPollTarget::Kind;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

bool is_read_only(std::string_view n) {
    return one_of(n, {"workspace_storage_link_added", "workspace_storage_zip_downloaded", "workspace_storage_download_token_created",
                      "share_storage_link_added", "share_storage_zip_downloaded", "share_storage_download_token_created"});
}
// After these events the stored tree may not know the node yet or may still show its earlier
// folder, so the service is asked. Only those that is_create_event also accepts try the stored
// tree first.
bool is_placing(std::string_view n) {
    return one_of(n, {"workspace_storage_file_added", "workspace_storage_file_copied", "workspace_storage_folder_created",
                      "workspace_storage_file_moved", "workspace_storage_folder_moved", "workspace_storage_file_restored",
                      "share_storage_file_added", "share_storage_file_copied", "share_storage_folder_created",
                      "share_storage_file_moved", "share_storage_folder_moved", "share_storage_file_restored"});
}
// A restored folder is back as much as a restored file: a tombstone left would refuse it.
bool is_restore(std::string_view n) {
    return one_of(n, {"workspace_storage_file_restored", "share_storage_file_restored", "workspace_storage_folder_restored",
                      "share_storage_folder_restored"});
}
// The node kind a delete name gives, or none for any other name.
std::optional<std::string_view> delete_kind(std::string_view n) {
    if (n == "workspace_storage_file_deleted" || n == "share_storage_file_deleted") return "file";
    if (n == "workspace_storage_folder_deleted" || n == "share_storage_folder_deleted") return "folder";
    return std::nullopt;
}

std::string node_table(const Key& c, bool file) {
    return std::string(c.is_share() ? "share_" : "workspace_") + (file ? "files" : "folders");
}
// Matches a node by either of its two id columns, so the caller binds three values: the container
// id, then the node id twice. A workspace file gives `workspace_id = ? AND (file_id = ? OR
// server_file_id = ?)`; without the parentheses the OR would reach rows of other containers.
std::string node_match(const Key& c, bool file) {
    const std::string col = c.is_share() ? "share_id" : "workspace_id";
    return col + " = ? AND (" + (file ? "file_id = ? OR server_file_id = ?" : "folder_id = ? OR server_folder_id = ?") + ")";
}

struct Skip {};
struct ContainerWide {
    Key container;
};
struct InFolder {
    Key container;
    std::string folder;
    std::optional<std::string> created;
};
// The stored tree did not settle the folder, so the service is asked for the node's parent.
// `creates` marks the events that arm a propagation probe in the second pass.
struct NeedsLookup {
    Key container;
    std::string node;
    std::optional<std::string> created;
    bool creates = false;
};
using EventPlacement = std::variant<Skip, ContainerWide, InFolder, NeedsLookup>;
using LookupKey = std::pair<Key, std::string>;

// Returns a reference into `p`, valid as long as `p` is. Skip has no container and gives a static
// empty key; the caller leaves Skip out beforehand.
const Key& placement_container(const EventPlacement& p) {
    return std::visit(
        [](const auto& v) -> const Key& {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Skip>) {
                static const Key none;
                return none;
            } else {
                return v.container;
            }
        },
        p);
}

// A re-list of the whole container covers whatever a parked activity signal stood for, so the
// signal is released first. Folder marks go through holds_signal instead.
void mark_whole(state::DirtyMarks& marks, const Key& c) {
    marks.release_parked_activity_signal(c);
    marks.mark_container_dirty(c);
}

bool holds_signal(state::DirtyMarks& marks, const Key& c, const std::optional<std::string>& created, bool drained) {
    const bool held = marks.placed_event_holds_parked_signal(c, created, drained);
    if (held)
        logger.debug("A placed event is not evidence about this container's parked activity signal \u2014 holding it for the container re-list",
                     {{"container", state::container_debug(c)}, {"event_created", created.value_or("<none>")}, {"window_fully_drained", drained}});
    return held;
}

// Held through a shared_ptr, because a lane may still be ending after the mapper stopped waiting.
// Once the lanes run, `next` and `lanes_left` are also touched only under the mutex.
struct Lookups {
    std::mutex mutex;
    std::map<LookupKey, std::string> answers;  // guarded by mutex
    bool closed = false;                       // the budget ran out: late answers are dropped
    std::size_t next = 0;
    std::size_t lanes_left = 0;
    rt::WakeSignal done;
};

// The lanes draw from one list through the shared index, so a slow answer holds up one lane only.
// With 3 keys and 2 lanes, the lanes take 0 and 1, the first to finish takes 2, and indexes 3 and
// 4 end them. Each lane has its own copy of `keys`, as it may outlive the mapper's list.
rt::Task<void> lookup_lane(SyncApp app, std::vector<LookupKey> keys, std::shared_ptr<Lookups> shared, NodeDetailsFetcher fetch,
                           rt::CancellationToken cancel) {
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard lock(shared->mutex);
            i = shared->next++;
        }
        if (i >= keys.size()) break;
        auto asked = fetch(*app.state, container_ref(keys[i].first), keys[i].second);
        auto details = co_await rt::race(cancel, std::move(asked));
        // Cancelled: the lane leaves by break, not return, so that it is still counted out below.
        if (!details) break;
        if (*details) {
            std::lock_guard lock(shared->mutex);
            if (!shared->closed) shared->answers[keys[i]] = (*details)->parent;
        }
    }
    bool last = false;
    {
        std::lock_guard lock(shared->mutex);
        last = --shared->lanes_left == 0;
    }
    if (last) shared->done.notify();
}

// The first pass over one poll's storage events, or none without a connection. Its pre-flags,
// tombstones and lifts commit together: a commit each cost a synced write per statement, up to
// three per delete event.
std::optional<std::vector<EventPlacement>> place_from_stored_tree(state::AppState& st, const std::vector<api::EventEntry>& events) {
    auto conn = st.get_db_connection();
    if (!conn) return std::nullopt;
    std::vector<EventPlacement> placements;
    // Unreadable, every container counts: a missed change costs more than a needless walk.
    const auto followed = load_followed_containers(*conn);
    if (!followed)
        logger.warn("Failed to load the followed containers; mapping every storage event", {{"error", followed.error().message}});
    // Without the transaction each statement commits by itself, as it did before.
    const bool batched = conn->exec("BEGIN IMMEDIATE").has_value();
    std::uint32_t not_followed = 0;
    for (const auto& e : events) {
        if (is_lifecycle_event(e.name) || !is_storage_event(e)) continue;
        const auto container = event_container(e);
        // Events of a container that is not followed leave no pre-flag or tombstone either, since
        // the loop goes on before those are written. An event without a container passes this test
        // and is skipped further down.
        if (container && followed && !is_followed(*followed, *container)) {
            placements.emplace_back(Skip{});
            ++not_followed;
            continue;
        }
        // Deletes and restores are applied in the order of the events: a delete followed by a
        // restore of the same node in one poll ends with the tombstone lifted, the other way round
        // with it in place.
        record_delete_event(*conn, e);
        const std::optional<std::string> node = e.object_id ? std::optional(normalize_node_id(*e.object_id)) : std::nullopt;
        if (is_restore(e.name) && node && container) lift_delete_tombstone(*conn, *container, *node);
        if (is_read_only(e.name) || !container) {
            placements.emplace_back(Skip{});
        } else if (is_placing(e.name)) {
            if (!node) {
                placements.emplace_back(ContainerWide{*container});
                continue;
            }
            const bool creates = is_create_event(e.name);
            // Only a create event relies on the stored folder, which saves a request when the node
            // is already stored. For a moved node the row may still name the folder it left.
            if (creates) {
                if (auto folder = resolve_event_node(*conn, *container, *node)) {
                    placements.emplace_back(InFolder{*container, std::move(*folder), e.created});
                    continue;
                }
            }
            placements.emplace_back(NeedsLookup{*container, *node, e.created, creates});
        } else if (!node) {
            placements.emplace_back(ContainerWide{*container});
        } else if (auto folder = resolve_event_node(*conn, *container, *node)) {
            // A delete event only flags the row, so its folder can still be looked up here. A node
            // that does not resolve falls back to the whole container.
            placements.emplace_back(InFolder{*container, std::move(*folder), e.created});
        } else {
            placements.emplace_back(ContainerWide{*container});
        }
    }
    // SQLite can roll back by itself after some errors, such as a full disk, and a COMMIT would
    // then fail for want of a transaction. The placements are returned even if the commit fails,
    // so the marks are still set.
    if (batched && conn->in_transaction()) {
        if (auto committed = conn->exec("COMMIT"); !committed) {
            (void)conn->exec("ROLLBACK");
            logger.warn("Failed to commit the delete records of an events poll \u2014 a stale listing may resurrect these nodes",
                        {{"error", committed.error().message}});
        }
    }
    if (not_followed > 0)
        logger.debug("Storage events of containers this client does not follow were skipped", {{"count", not_followed}});
    return placements;
}

}  // namespace

bool is_lifecycle_event(std::string_view name) {
    for (const char* n : api::kLifecycleEventNames)
        if (name == n) return true;
    return false;
}

// An event that names both gives its workspace here, whereas the path without a connection in
// map_storage_events_to_marks marks both.
std::optional<state::LongPollTarget> event_container(const api::EventEntry& e) {
    if (e.workspace_id) return state::workspace_key(*e.workspace_id);
    if (e.share_id) return state::share_key(*e.share_id);
    return std::nullopt;
}

// Flags the stored row and records a tombstone for a deleted node. An event with an unknown name,
// no object id or no container changes nothing; a delete-like name or description is then at least
// logged.
void record_delete_event(db::DbConnection& conn, const api::EventEntry& event) {
    const auto kind = delete_kind(event.name);
    if (!kind) {
        if (event.name.find("delet") != std::string::npos || (event.description && event.description->find("deleted") != std::string::npos))
            logger.info("preflag: delete-like event did NOT match a known delete name",
                        {{"name", event.name}, {"object_id", event.object_id.value_or("")}});
        return;
    }
    if (!event.object_id) return;
    const auto container = event_container(event);
    if (!container) return;
    const std::string node = normalize_node_id(*event.object_id);
    const bool file = *kind == "file";
    const std::string id_field = container->is_share() ? "share_id" : "workspace_id";
    try {
        auto s = conn.prepare("UPDATE " + node_table(*container, file) + " SET missing_since = ? WHERE " + node_match(*container, file));
        s->bind(1, std::string(DELETE_PREFLAG_SENTINEL));
        s->bind(2, container->id);
        s->bind(3, node);
        s->bind(4, node);
        const int rows = s->exec();
        if (!container->is_share())
            logger.info("preflag: flagged delete-event row(s) with sentinel",
                        {{"workspace_id", container->id}, {"object_id", node}, {"kind", *kind}, {"rows", rows}});
    } catch (const std::exception& e) {
        logger.warn("Failed to preflag delete-event row", {{id_field, container->id}, {"object_id", node}, {"error", e.what()}});
    }
    // Outside the try block, so the tombstone is recorded even when the update failed or matched
    // no row. A node not stored yet has no row to flag, and the tombstone is then its only trace.
    db::record_node_tombstone(conn, {container->is_share() ? "share" : "workspace", container->id, node}, *kind);
    forget_propagation_probe(container->id, node);
}

// Failures are logged and not returned, and the pre-flag is cleared even if the tombstone could
// not be lifted. Both node tables are tried, because the id alone does not tell a file from a
// folder.
void lift_delete_tombstone(db::DbConnection& conn, const state::LongPollTarget& container, const std::string& node_id) {
    const std::string type = container.is_share() ? "share" : "workspace";
    auto lifted = db::lift_node_tombstone(conn, {type, container.id, node_id});
    if (!lifted) {
        logger.warn("Failed to lift delete tombstone for a restored node",
                    {{"container_type", type}, {"container_id", container.id}, {"object_id", node_id}, {"error", lifted.error().message}});
    } else if (*lifted > 0) {
        logger.info("Lifted delete tombstone \u2014 the node was restored",
                    {{"container_type", type}, {"container_id", container.id}, {"object_id", node_id}, {"rows", *lifted}});
    }
    // The pre-flag goes too: a row still holding it would be refused by the next listing and
    // swept with its placeholder, though the node is back.
    for (const bool file : {true, false}) {
        try {
            // Only the sentinel written by record_delete_event is cleared; a row with another
            // value in `missing_since` keeps it.
            auto s = conn.prepare("UPDATE " + node_table(container, file) + " SET missing_since = NULL WHERE missing_since = ? AND " +
                                  node_match(container, file));
            s->bind(1, std::string(DELETE_PREFLAG_SENTINEL));
            s->bind(2, container.id);
            s->bind(3, node_id);
            s->bind(4, node_id);
            s->exec();
        } catch (const std::exception& e) {
            logger.warn("Failed to clear the delete pre-flag of a restored node",
                        {{"container_type", type}, {"container_id", container.id}, {"object_id", node_id}, {"error", e.what()}});
        }
    }
}

// The lookup and the rate-limit reading are passed in as functions, so a caller can replace them.
// Either may be empty: without `details` nothing is looked up, without `rate_limit` no pause is
// assumed.
MappingDeps default_mapping_deps() {
    return {[](state::AppState& app, storage::ContainerRef c, std::string node) -> rt::Task<std::optional<NodeDetails>> {
                auto asked = fetch_node_details(app, std::move(c), std::move(node));
                co_return co_await std::move(asked);
            },
            [] { return api::rate_limit_remaining(); }};
}

rt::Task<void> map_storage_events_to_marks(SyncApp app, std::vector<api::EventEntry> events, bool drained, MappingDeps deps) {
    auto& st = *app.state;
    auto& marks = *st.dirty_marks;
    const auto& cfg = *app.fast_path;

    // First pass: the stored tree, off the runtime's workers.
    auto placing = rt::run_blocking([&] { return place_from_stored_tree(st, events); });
    std::optional<std::vector<EventPlacement>> placed = co_await std::move(placing);
    if (!placed) {
        // The set lets each container through once, so many events of one container give one mark.
        // Without a connection the followed containers cannot be told apart, so all are marked,
        // and no tombstone is written.
        std::set<Key> marked;
        for (const auto& e : events) {
            if (!is_storage_event(e)) continue;
            for (const auto& key : {e.workspace_id ? std::optional(state::workspace_key(*e.workspace_id)) : std::nullopt,
                                    e.share_id ? std::optional(state::share_key(*e.share_id)) : std::nullopt})
                if (key && marked.insert(*key).second) mark_whole(marks, *key);
        }
        logger.warn("No DB connection for storage-event mapping; marked containers dirty");
        co_return;
    }
    std::vector<EventPlacement> placements = std::move(*placed);

    // Lookups at the service, no connection held.
    std::map<LookupKey, std::string> answers;
    std::vector<LookupKey> keys;
    for (const auto& p : placements)
        if (const auto* n = std::get_if<NeedsLookup>(&p)) {
            // Each node is asked about once, however many events name it. The list keeps the order
            // of the events, which decides what the limit below cuts: with a limit of 50 and 60
            // nodes, the first 50 are asked about.
            LookupKey k{n->container, n->node};
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
        }
    if (!keys.empty()) {
        // Clearing the list loses no event: the placements stay, and without an answer they become
        // whole-container marks in the second pass.
        if (const auto pause = deps.rate_limit ? deps.rate_limit() : std::nullopt) {
            logger.info("Rate limited \u2014 skipping placement lookups; these events re-list their whole container",
                        {{"unplaced", keys.size()}, {"remaining_secs", std::chrono::duration_cast<std::chrono::seconds>(*pause).count()}});
            keys.clear();
        }
        if (keys.size() > cfg.lookup_limit) {
            logger.info("More new nodes than the placement budget \u2014 the remainder re-list their whole container",
                        {{"unplaced", keys.size()}, {"limit", cfg.lookup_limit}});
            keys.resize(cfg.lookup_limit);
        }
    }
    if (!keys.empty() && deps.details) {
        auto shared = std::make_shared<Lookups>();
        // No more lanes than keys: 2 keys with a concurrency of 8 start 2 lanes. The count is
        // stored before the first spawn, because a lane that ends at once already counts it down.
        const std::size_t lanes = std::min(cfg.lookup_concurrency, keys.size());
        shared->lanes_left = lanes;
        rt::CancellationToken stop;
        rt::Executor ex = app.executor;
        if (!ex) ex = co_await boost::asio::this_coro::executor;
        for (std::size_t i = 0; i < lanes; ++i)
            rt::spawn_detached(ex, lookup_lane(app, keys, shared, deps.details, stop), "placement_lookup");
        auto all = shared->done.wait();
        auto in_time = rt::with_timeout(st.clock(), cfg.lookup_budget, std::move(all));
        const bool finished = co_await std::move(in_time);
        stop.cancel();
        {
            // Closing and copying under one lock fixes the set of answers: a late lane finds
            // `closed` and stores nothing.
            std::lock_guard lock(shared->mutex);
            shared->closed = true;
            answers = shared->answers;
        }
        if (!finished)
            logger.warn("Placement lookups outran their budget \u2014 the rest re-list their whole container",
                        {{"asked", keys.size()},
                         {"answered", answers.size()},
                         {"budget_secs", std::chrono::duration_cast<std::chrono::seconds>(cfg.lookup_budget).count()}});
    }

    // Second pass: the marks.
    auto conn = st.get_db_connection();
    // Without a connection a parent id cannot be resolved to a stored folder. Events already
    // placed in a folder get a whole-container mark here too.
    if (!conn) {
        logger.warn("No DB connection to apply storage-event marks; marking containers dirty");
        for (const auto& p : placements)
            if (!std::holds_alternative<Skip>(p)) mark_whole(marks, placement_container(p));
        co_return;
    }
    std::uint32_t folder_marks = 0, placed_marks = 0, container_marks = 0, skipped = 0, held = 0;
    for (const auto& p : placements) {
        if (std::holds_alternative<Skip>(p)) {
            ++skipped;
        } else if (const auto* w = std::get_if<ContainerWide>(&p)) {
            mark_whole(marks, w->container);
            ++container_marks;
        } else if (const auto* f = std::get_if<InFolder>(&p)) {
            held += holds_signal(marks, f->container, f->created, drained) ? 1 : 0;
            marks.mark_folder_dirty(f->container, f->folder);
            ++folder_marks;
        } else if (const auto* n = std::get_if<NeedsLookup>(&p)) {
            std::optional<std::string> folder;
            // The answer is the parent as the service names it, and resolve_event_parent turns it
            // into a folder to mark. A missing answer and an unresolved parent both leave `folder`
            // empty.
            if (auto it = answers.find({n->container, n->node}); it != answers.end())
                folder = resolve_event_parent(*conn, n->container, it->second);
            // Armed after the folder is resolved, as the probe is told whether a folder or the
            // whole container will be re-listed.
            if (n->creates) arm_propagation_probe(n->container.id, n->node, "events", folder ? "folder" : "container", n->created);
            if (folder) {
                held += holds_signal(marks, n->container, n->created, drained) ? 1 : 0;
                marks.mark_folder_dirty(n->container, *folder);
                ++placed_marks;
            } else {
                mark_whole(marks, n->container);
                ++container_marks;
            }
        }
    }
    if (folder_marks + placed_marks + container_marks + skipped > 0)
        logger.debug("Mapped storage events to dirty marks", {{"folder_marks", folder_marks},
                                                               {"placed_marks", placed_marks},
                                                               {"container_marks", container_marks},
                                                               {"skipped", skipped},
                                                               {"activity_signals_held", held},
                                                               {"window_fully_drained", drained}});
}

}  // namespace quilta::sync
