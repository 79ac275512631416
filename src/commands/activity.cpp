/*
 * Serves the activity page from stored events, or from the service when the window holds none, and
 * passes acknowledgements on to the service. A request reads on the blocking pool, back-fills if
 * needed, then cuts, names and groups on the blocking pool again. Grouping looks up each event's
 * organisation, files the event under a workspace or share, and sorts every level at the end.
 * Lists under construction are addressed by position, since they grow while events are being
 * placed.
 */
#include "commands/activity.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/log.hpp"
#include "commands/checks.hpp"
#include "db/helpers/activity_event.hpp"
#include "db/helpers/db_time.hpp"
#include "db/sql.hpp"
#include "history/activity_backfill.hpp"
#include "ipc/dispatcher.hpp"
#include "quilta/api/endpoints/events.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::activity");

// A stored row and a fetched entry carry the same fields under the same names.
template <class Event>
ipc::EventEntry event_record(Event&& e) {
    // The initialiser goes by position, so its order must match the fields of ipc::EventEntry: two
    // neighbouring strings swapped here would still compile. The strings are moved, which leaves
    // `e` hollow.
    return {std::optional<std::string>(std::move(e.event_id)),
            std::move(e.name),
            std::move(e.description),
            std::move(e.created),
            e.acknowledged,
            std::move(e.category),
            std::move(e.subcategory),
            std::move(e.object_id),
            std::move(e.calling_user_id),
            std::move(e.calling_user_name),
            std::move(e.org_id),
            std::move(e.workspace_id),
            std::move(e.share_id),
            std::move(e.user_id),
            std::move(e.filename),
            e.file_size};
}

template <class Events>
std::vector<ipc::EventEntry> event_records(Events&& events) {
    std::vector<ipc::EventEntry> out;
    out.reserve(events.size());
    for (auto& e : events) out.push_back(event_record(std::move(e)));
    return out;
}

// A failed read becomes an empty list, so the page loses names instead of failing. Without
// workspace rows, for example, an event with a known org_id is still grouped, under its
// workspace's id as the title.
template <class Row, class F>
std::vector<Row> rows_or_empty(db::DbConnection& conn, const std::string& sql, F&& decode) {
    auto rows = db::lookup_rows(conn, sql, {}, std::forward<F>(decode));
    return rows ? std::move(*rows) : std::vector<Row>{};
}

// Newest first, undated last; texts compare byte by byte.
void sort_newest_first(std::vector<ipc::EventEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const ipc::EventEntry& a, const ipc::EventEntry& b) {
        // Reached when at least one side is undated: a dated entry goes before an undated one, and
        // two undated entries compare equal, so the stable sort keeps their given order.
        if (!a.created || !b.created) return a.created.has_value() && !b.created.has_value();
        return *a.created > *b.created;
    });
}

// Groups in order of first appearance, with an index from id to position. Positions survive the
// growth of `list`, where pointers would not; for the same reason a reference from `at` holds only
// until the next call that adds a group.
struct Containers {
    std::vector<ipc::ContainerActivityGroup> list;
    std::unordered_map<std::string, std::size_t> index;

    ipc::ContainerActivityGroup& at(const std::string& id, const std::string& name) {
        // list.size() is the position a new group is about to take. For a known id emplace changes
        // nothing, so the name given first stays.
        auto [it, added] = index.emplace(id, list.size());
        if (added) list.push_back({id, name, {}});
        return list[it->second];
    }
    // Callable only on an rvalue, because sorting makes the positions in `index` stale and the
    // list is moved out.
    std::vector<ipc::ContainerActivityGroup> sorted() && {
        for (auto& c : list) sort_newest_first(c.entries);
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.container_name < b.container_name; });
        return std::move(list);
    }
};

struct OrgGroup {
    std::string org_id, org_name;
    Containers workspaces, shares;
};

}  // namespace

// Each read from the RowReader takes the next column, so the reads must follow the order of the
// SELECT list.
ActivityNameSources load_activity_name_sources(db::DbConnection& conn) {
    using N = ActivityNameSources;
    ActivityNameSources out;
    out.orgs = rows_or_empty<N::Org>(conn, "SELECT org_id, domain, name FROM orgs", [](SQLite::Statement& s) {
        db::RowReader r(s);
        auto id = r.text();
        auto domain = r.text();
        return N::Org{std::move(id), std::move(domain), r.text()};
    });
    out.workspaces = rows_or_empty<N::Workspace>(conn, "SELECT workspace_id, name, org_domain FROM workspaces",
                                                 [](SQLite::Statement& s) {
                                                     db::RowReader r(s);
                                                     auto id = r.text();
                                                     auto name = r.text();
                                                     return N::Workspace{std::move(id), std::move(name), r.opt_text()};
                                                 });
    out.shares = rows_or_empty<N::Share>(conn, "SELECT share_id, title, parent_org FROM shares", [](SQLite::Statement& s) {
        db::RowReader r(s);
        auto id = r.text();
        auto title = r.text();
        return N::Share{std::move(id), std::move(title), r.opt_text()};
    });
    return out;
}

ipc::ActivityResponse group_activity_events(std::vector<ipc::EventEntry> events, const ActivityNameSources& names) {
    // A key given by two rows keeps the later row.
    std::unordered_map<std::string, const ActivityNameSources::Org*> org_by_id, org_by_domain;
    for (const auto& o : names.orgs) {
        org_by_id[o.org_id] = &o;
        org_by_domain[o.domain] = &o;
    }
    // The maps hold pointers into `names`, which is not changed during the call.
    std::unordered_map<std::string, const ActivityNameSources::Workspace*> workspaces;
    for (const auto& w : names.workspaces) workspaces[w.workspace_id] = &w;
    std::unordered_map<std::string, const ActivityNameSources::Share*> shares;
    for (const auto& s : names.shares) shares[s.share_id] = &s;
    const auto find = [](const auto& map, const std::optional<std::string>& key) {
        using Ptr = typename std::decay_t<decltype(map)>::mapped_type;
        if (!key) return Ptr{};
        auto it = map.find(*key);
        return it == map.end() ? Ptr{} : it->second;
    };

    std::vector<OrgGroup> groups;
    std::unordered_map<std::string, std::size_t> group_index;
    ipc::ActivityResponse out;
    for (auto& e : events) {
        const ActivityNameSources::Org* org = nullptr;
        const auto* workspace = find(workspaces, e.workspace_id);
        const auto* share = find(shares, e.share_id);
        // The first id present decides, with no second try: an event with an unknown org_id goes
        // to `other` even if its workspace is known. Workspaces lead to their organisation by
        // domain, shares by organisation id. An event without org_id whose workspace row has
        // org_domain "north" lands under the organisation with domain "north".
        if (e.org_id) org = find(org_by_id, e.org_id);
        else if (e.workspace_id) org = workspace ? find(org_by_domain, workspace->org_domain) : nullptr;
        else if (e.share_id) org = share ? find(org_by_id, share->parent_org) : nullptr;
        if (!org) {
            out.other.push_back(std::move(e));
            continue;
        }
        // The group is made here, before the kind of event is known, so an organisation with
        // nothing but organisation-level events is still listed, with empty containers.
        auto [it, added] = group_index.emplace(org->org_id, groups.size());
        if (added) groups.push_back({org->org_id, org->name, {}, {}});
        auto& group = groups[it->second];
        if (e.workspace_id) {
            // A container without a row takes its id as title. std::move is only a cast here: `e`
            // is emptied inside push_back, after `at` has copied the id and the name.
            group.workspaces.at(*e.workspace_id, workspace ? workspace->name : *e.workspace_id).entries.push_back(std::move(e));
        } else if (e.share_id) {
            group.shares.at(*e.share_id, share ? share->title : *e.share_id).entries.push_back(std::move(e));
        } else {
            out.other.push_back(std::move(e));  // an organisation-level event; its group stays listed
        }
    }
    for (auto& g : groups)
        out.orgs.push_back({g.org_id, g.org_name, std::move(g.workspaces).sorted(), std::move(g.shares).sorted()});
    // Names compare byte by byte, so "Zeta" comes before "alpha"; equal names keep the order in
    // which their groups were made.
    std::stable_sort(out.orgs.begin(), out.orgs.end(), [](const auto& a, const auto& b) { return a.org_name < b.org_name; });
    sort_newest_first(out.other);
    return out;
}

// Sorting comes first so that the cut takes the oldest and the undated. With a limit of 50, 51
// events become 50 and give true, while 50 stay whole and give false.
bool keep_newest(std::vector<ipc::EventEntry>& events, std::uint32_t limit) {
    sort_newest_first(events);
    if (events.size() <= limit) return false;
    events.resize(limit);
    return true;
}

rt::Task<Result<ipc::ActivityResponse>> get_grouped_activity_events(std::shared_ptr<state::AppState> app,
                                                                    std::uint32_t limit) {
    auto session = require_session(*app);
    if (!session) co_return tl::unexpected(session.error());
    // The pool's check-out may wait and the window may hold many events: the reads, the records
    // and the grouping run on the blocking pool, never on a runtime worker. Each job is named
    // before its await (g++ 12, see coverage.cpp).
    auto read_stored = [app, limit]() -> Result<std::vector<ipc::EventEntry>> {
        // The limit is widened to 64 bits before 1 is added: 4294967295 then asks for 4294967296
        // rows, where 32-bit arithmetic would wrap to 0.
        auto conn = require_connection(*app);
        if (!conn) return tl::unexpected(conn.error());
        // One past the page tells whether there are more.
        auto stored = db::load_activity_events_since(*conn, db::micros_z(app->clock().wall_now() - kActivityFeedWindow),
                                                     std::int64_t{limit} + 1);
        if (!stored) return tl::unexpected(stored.error());
        return event_records(std::move(*stored));
    };
    auto stored = co_await rt::run_blocking(std::move(read_stored));
    if (!stored) co_return tl::unexpected(stored.error());

    std::vector<ipc::EventEntry> events = std::move(*stored);
    // One stored event within the window is enough to skip the back-fill, however large the page
    // asked for.
    if (events.empty()) {
        // No connection is held while the service answers; the store takes its own.
        logger.info("No local activity events found; backfilling from API");
        const auto created_min = db::micros_z(app->clock().wall_now() - kActivityFeedWindow);
        auto backfill = history::backfill_activity_events(session->access_token, session->user_id, created_min,
                                                          [app] { return require_connection(*app); }, app->clock());
        auto fetched = co_await std::move(backfill);
        if (!fetched) co_return tl::unexpected(fetched.error());
        events = event_records(std::move(*fetched));
    }
    // Mutable because the events are moved out, so the job can run once. Stored and back-filled
    // events both pass through here, which puts the same order and limit on either source.
    auto group = [app, events = std::move(events), limit]() mutable {
        const bool more = keep_newest(events, limit);
        logger.info("Loaded activity events", {{"total_events", events.size()}});
        // A missing connection is no error at this point: with empty name sources no organisation
        // is found, and the events are returned in `other`.
        auto conn = app->get_db_connection();
        const auto names = conn ? load_activity_name_sources(*conn) : ActivityNameSources{};
        auto out = group_activity_events(std::move(events), names);
        out.has_more = more;
        return out;
    };
    auto grouped = co_await rt::run_blocking(std::move(group));
    co_return grouped;
}

// Only the service is told; nothing stored locally is changed here. If the request fails, its
// error text becomes the command's failure.
rt::Task<VoidResult> acknowledge_activity_event(std::shared_ptr<state::AppState> app, std::string event_id) {
    auto session = require_session(*app);
    if (!session) co_return tl::unexpected(session.error());
    auto request = api::acknowledge_event(session->access_token, std::move(event_id));
    auto sent = co_await std::move(request);
    if (!sent) co_return fail(sent.error().text());
    co_return VoidResult{};
}

void register_activity_commands(ipc::Dispatcher& dispatcher) {
    // Arguments are handed on by value, so the coroutine's frame owns them after the handler
    // itself has returned.
    dispatcher.handle<ipc::cmd::GetGroupedActivityEvents, state::AppState>(
        [](ipc::CallContext, std::shared_ptr<state::AppState> app, std::uint32_t limit) {
            return get_grouped_activity_events(std::move(app), limit);
        });
    dispatcher.handle<ipc::cmd::AcknowledgeActivityEvent, state::AppState>(
        [](ipc::CallContext, std::shared_ptr<state::AppState> app, std::string event_id) {
            return acknowledge_activity_event(std::move(app), std::move(event_id));
        });
}

}  // namespace quilta::commands
