/*
 * Builds one page of sync history for an organisation, or for the shares that belong to none. A
 * request passes the session check, the tab lookup and the connection check-out; then the
 * organisation is resolved to workspace and share ids, whose history rows are loaded and turned
 * into entries one by one. The entries of a page share one set of caches, so repeated containers
 * and nodes cost a single lookup. The read is synchronous on one connection, and the command
 * handler moves it off the runtime's workers.
 */
#include "commands/org_sync_activity.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/checks.hpp"
#include "db/helpers/db_time.hpp"
#include "db/sql.hpp"
#include "history/records.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

// These arrays have static storage, so the spans that tab_change_types returns over them stay
// valid after it returns.
constexpr std::array<std::int32_t, 5> kRecentTypes = {1, 2, 3, 4, 5};
constexpr std::array<std::int32_t, 1> kNewTypes = {1};
constexpr std::array<std::int32_t, 1> kRemovedTypes = {2};
constexpr std::int32_t kDeleted = static_cast<std::int32_t>(history::ChangeType::Deleted);

// The match is exact, so "Recent" is unknown. An unknown tab gives nullopt rather than an empty
// span, which lets the caller report it instead of showing an empty page.
std::optional<std::span<const std::int32_t>> tab_change_types(const std::string& tab) {
    if (tab == "recent") return kRecentTypes;
    if (tab == "new") return kNewTypes;
    if (tab == "removed") return kRemovedTypes;
    return std::nullopt;
}

std::string read_text(SQLite::Statement& s) { return db::RowReader(s).text(); }

Result<std::vector<std::string>> ids_where(db::DbConnection& conn, const std::string& sql,
                                           std::initializer_list<std::string_view> binds) {
    return db::lookup_rows(conn, sql, binds, read_text);
}

// The container's name, read once per call; a row that cannot be read shows its id.
const std::string& container_name(db::DbConnection& conn, std::unordered_map<std::string, std::string>& cache,
                                  const std::string& sql, const std::string& id) {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    auto name = db::lookup_row(conn, sql, {id}, read_text);
    // The id is cached in place of the name after a failed or empty read too, so a missing
    // container is not queried again for each of its rows. References to elements of an
    // unordered_map survive a rehash, so the returned one outlasts later inserts.
    return cache.emplace(id, name && *name ? **name : id).first->second;
}

// The old name is filled only for a rename, with or without a move.
struct Names {
    std::string file_name;
    std::optional<std::string> old_file_name;
};

// Takes the display name from the change record: a rename from a.txt to b.txt gives b.txt with
// a.txt as the old name. The local id stands in when the record cannot be parsed, is of a kind not
// handled here, or is a deletion without a last known name.
Names names_of(const db::FileHistoryEntry& row) {
    auto parsed = history::parse_change_data(row.change_data);
    if (!parsed) return {row.local_id, std::nullopt};
    if (auto c = std::get_if<history::CreatedData>(&*parsed)) return {c->name, std::nullopt};
    if (auto d = std::get_if<history::DeletedData>(&*parsed)) return {d->last_known_name.value_or(row.local_id), std::nullopt};
    if (auto r = std::get_if<history::RenamedData>(&*parsed)) return {r->new_name, r->old_name};
    if (auto rm = std::get_if<history::RenamedAndMovedData>(&*parsed)) return {rm->new_name, rm->old_name};
    return {row.local_id, std::nullopt};
}

}  // namespace

Result<std::vector<db::FileHistoryEntry>> load_org_history(db::DbConnection& conn, std::string_view cutoff,
                                                           std::span<const std::string> workspace_ids,
                                                           std::span<const std::string> share_ids,
                                                           std::span<const std::int32_t> change_types, std::int64_t limit) {
    // An organisation with neither workspaces nor shares gets an empty page, not an error.
    if (workspace_ids.empty() && share_ids.empty()) return std::vector<db::FileHistoryEntry>{};
    return db::load_file_history_of_containers(conn, cutoff, workspace_ids, share_ids, change_types, limit);
}

Result<std::vector<db::FileHistoryEntry>> load_shared_with_me_history(db::DbConnection& conn, std::string_view cutoff,
                                                                      std::span<const std::int32_t> change_types,
                                                                      std::int64_t limit) {
    // Shares with a null parent_org are the ones shown as shared with the user; they go on as
    // share ids beside an empty workspace list.
    auto shares = ids_where(conn, "SELECT share_id FROM shares WHERE parent_org IS NULL", {});
    if (!shares) return tl::unexpected(shares.error());
    return load_org_history(conn, cutoff, {}, *shares, change_types, limit);
}

bool live_node_row_exists(db::DbConnection& conn, std::string_view local_id, bool is_file) {
    static const std::string workspace_file = "SELECT id FROM workspace_files WHERE file_id = ? LIMIT 1";
    static const std::string share_file = "SELECT id FROM share_files WHERE file_id = ? LIMIT 1";
    static const std::string workspace_folder = "SELECT id FROM workspace_folders WHERE folder_id = ? LIMIT 1";
    static const std::string share_folder = "SELECT id FROM share_folders WHERE folder_id = ? LIMIT 1";
    const auto found = [&](const std::string& sql) {
        // The row's content does not matter: the reader returns true only so that a found row
        // yields a filled optional. The outer result tells whether the read worked, the inner
        // optional whether there was a row, and both must hold.
        auto row = db::lookup_row(conn, sql, {local_id}, [](SQLite::Statement&) { return true; });
        return row && row->has_value();
    };
    // A node may belong to a workspace or a share, so both tables count; the share table is read
    // only when the workspace table gave nothing.
    return is_file ? found(workspace_file) || found(share_file) : found(workspace_folder) || found(share_folder);
}

// Turns one history row into an entry. A row with both ids counts as the workspace's; with
// neither, the container fields keep their defaults.
ipc::OrgSyncActivityEntry build_org_sync_activity_entry(const db::FileHistoryEntry& row, db::DbConnection& conn,
                                                        SyncActivityCaches& caches) {
    static const std::string workspace_name = "SELECT name FROM workspaces WHERE workspace_id = ? LIMIT 1";
    static const std::string share_title = "SELECT title FROM shares WHERE share_id = ? LIMIT 1";
    ipc::OrgSyncActivityEntry out;
    if (row.workspace_id) {
        out.container_kind = "workspace";
        out.container_id = *row.workspace_id;
        out.container_name = container_name(conn, caches.workspace_names, workspace_name, *row.workspace_id);
    } else if (row.share_id) {
        out.container_kind = "share";
        out.container_id = *row.share_id;
        out.container_name = container_name(conn, caches.share_names, share_title, *row.share_id);
    }
    auto names = names_of(row);
    out.file_name = std::move(names.file_name);
    out.old_file_name = std::move(names.old_file_name);
    // A deletion is never looked up, so can_reveal keeps its default even if a row for the same id
    // exists; the same goes for node kinds other than file and folder.
    if (row.change_type != kDeleted) {
        const bool is_file = row.node_kind == "file";
        if (is_file || row.node_kind == "folder") {
            // Files and folders have separate maps because their answers come from different
            // tables. A negative answer is cached as well.
            auto& cache = is_file ? caches.live_files : caches.live_folders;
            auto it = cache.find(row.local_id);
            if (it == cache.end()) it = cache.emplace(row.local_id, live_node_row_exists(conn, row.local_id, is_file)).first;
            out.can_reveal = it->second;
        }
    }
    out.id = row.id;
    out.change_type = row.change_type;
    out.origin = row.origin;
    out.local_id = row.local_id;
    out.node_kind = row.node_kind;
    out.workspace_id = row.workspace_id;
    out.share_id = row.share_id;
    out.created = row.created;
    return out;
}

Result<ipc::OrgSyncActivityResponse> get_org_sync_activity(const state::AppState& app, const std::string& org_id,
                                                           const std::string& tab, std::uint32_t limit) {
    // The session and the tab are checked first, so a call that fails on either takes no
    // connection.
    if (auto session = require_session(app); !session) return tl::unexpected(session.error());
    const auto types = tab_change_types(tab);
    if (!types) return fail("Unknown tab: " + tab);
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    // The window slides with the clock and is not cut at midnight: 604,800 seconds before noon on
    // the 15th is noon on the 8th.
    const auto cutoff = db::micros_z(app.clock().wall_now() - kSyncActivityWindow);

    // One row past the page tells whether there are more.
    const std::int64_t rows_read = std::int64_t{limit} + 1;
    ipc::OrgSyncActivityResponse out;
    out.org_id = org_id;
    Result<std::vector<db::FileHistoryEntry>> rows;
    // The reserved id is caught before the orgs table is read, so its name comes from a constant.
    if (org_id == kSharedWithMeId) {
        out.org_name = kSharedWithMeName;
        rows = load_shared_with_me_history(*conn, cutoff, *types, rows_read);
    } else {
        auto name = db::required(db::lookup_row(*conn, "SELECT name FROM orgs WHERE org_id = ? LIMIT 1", {org_id}, read_text));
        if (!name) return fail("Org not found: " + name.error().message);
        out.org_name = std::move(*name);
        // The domain is needed because workspaces are tied to an organisation by its domain, while
        // shares are tied to it by its id.
        auto domain = db::required(db::lookup_row(*conn, "SELECT domain FROM orgs WHERE org_id = ? LIMIT 1", {org_id}, read_text));
        if (!domain) return tl::unexpected(domain.error());
        auto workspaces = ids_where(*conn, "SELECT workspace_id FROM workspaces WHERE org_domain = ?", {*domain});
        if (!workspaces) return tl::unexpected(workspaces.error());
        auto shares = ids_where(*conn, "SELECT share_id FROM shares WHERE parent_org = ?", {org_id});
        if (!shares) return tl::unexpected(shares.error());
        rows = load_org_history(*conn, cutoff, *workspaces, *shares, *types, rows_read);
    }
    if (!rows) return tl::unexpected(rows.error());
    // With a limit of 50, up to 51 rows are read: 51 set has_more and the last is dropped, 50 or
    // fewer are all shown. The sum was made in 64 bits, so the largest limit does not wrap to 0. A
    // limit of 0 gives no entries and only tells whether there are some.
    out.has_more = rows->size() > limit;
    if (out.has_more) rows->resize(limit);
    SyncActivityCaches caches;
    out.entries.reserve(rows->size());
    for (const auto& row : *rows) out.entries.push_back(build_org_sync_activity_entry(row, *conn, caches));
    return out;
}

void register_org_sync_activity_commands(ipc::Dispatcher& dispatcher) {
    // The parameters are taken by value because the handler is a coroutine that suspends; the job
    // then owns the strings and shares the AppState.
    dispatcher.handle<ipc::cmd::GetOrgSyncActivity, state::AppState>(
        [](ipc::CallContext, std::shared_ptr<state::AppState> app, std::string org_id, std::string tab,
           std::uint32_t limit) -> ipc::Task<Result<ipc::OrgSyncActivityResponse>> {
            // The pool's check-out may wait and the week's rows may be many: neither holds a
            // runtime worker. The job is named before the await (g++ 12, see coverage.cpp).
            auto read = [app, org_id = std::move(org_id), tab = std::move(tab), limit] {
                // The references passed here point into the job's own captures, not into the
                // handler's parameters.
                return get_org_sync_activity(*app, org_id, tab, limit);
            };
            auto answer = co_await rt::run_blocking(std::move(read));
            co_return answer;
        });
}

}  // namespace quilta::commands
