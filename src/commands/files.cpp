/*
 * Works out where a workspace or share item stands under the mount, and shows paths in the file
 * manager. resolve_local_folder_path gathers names from the database, from the top level down, and
 * join_components checks each before adding it to the mount. open_local_folder returns that path
 * as text. reveal_node finds the node's row, resolves its parent folder, adds the node's own name
 * and hands the path to reveal_path, which is also a command of its own. Only reveal_path asks the
 * disk whether the path exists.
 */
#include "commands/files.hpp"

#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "commands/checks.hpp"
#include "commands/settings_table.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::files");

struct Named {
    std::optional<std::string> org_domain;
    std::string name;
};

// `parent` is a folder id, or the container's own id for an item directly in its root.
struct Node {
    std::string container_id, parent, name;
};

Result<Named> load_workspace(db::DbConnection& conn, const std::string& id) {
    return db::required(db::lookup_row(conn, "SELECT org_domain, name FROM workspaces WHERE workspace_id = ? LIMIT 1", {id},
                                       [](SQLite::Statement& s) {
                                           // Columns are read in the order of the SELECT, so the
                                           // query and these calls must change together.
                                           db::RowReader r(s);
                                           auto domain = r.opt_text();
                                           return Named{std::move(domain), r.text()};
                                       }));
}

Result<std::string> load_text(db::DbConnection& conn, const std::string& sql, const std::string& key) {
    // db::required makes a missing row an error, so callers have one failure to handle;
    // db::is_not_found tells it apart where that matters.
    return db::required(db::lookup_row(conn, sql, {key}, [](SQLite::Statement& s) { return db::RowReader(s).text(); }));
}

// The organisation level of a workspace: none without a domain or a readable orgs row.
std::optional<std::string> org_level(db::DbConnection& conn, const Named& workspace) {
    if (!workspace.org_domain || workspace.org_domain->empty()) return std::nullopt;
    auto name = load_text(conn, "SELECT name FROM orgs WHERE domain = ? LIMIT 1", *workspace.org_domain);
    // No error here: the caller leaves the level out and the workspace stands directly under the
    // mount.
    if (!name) return std::nullopt;
    return std::move(*name);
}

// Names from the container's top level down to `start`; a gap, a repeated id or a chain deeper
// than kMaxFolderDepth ends the walk with what was gathered.
std::vector<std::string> walk_folders(db::DbConnection& conn, std::string_view table, std::string_view walk,
                                      const std::string& start, const std::string& container_id) {
    const std::string sql = fmt::format("SELECT name, parent FROM {} WHERE folder_id = ? LIMIT 1", table);
    const std::string ended = fmt::format("{}: folder lookup ended", walk);
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::string current = start;
    // A start equal to the container id means its root: the loop does not run and the list is
    // empty.
    while (current != container_id) {
        // Both tests keep the walk finite. If folders A and B name each other as parent, the walk
        // takes A, then B, and stops when A comes back.
        if (!seen.insert(current).second || names.size() >= kMaxFolderDepth) {
            logger.debug(ended, {{"folder_id", current}, {"error", "The folder chain loops"}});
            break;
        }
        auto row = db::required(db::lookup_row(conn, sql, {current}, [](SQLite::Statement& s) {
            db::RowReader r(s);
            auto name = r.text();
            return std::pair{std::move(name), r.text()};
        }));
        if (!row) {
            logger.debug(ended, {{"folder_id", current}, {"error", row.error().message}});
            break;
        }
        names.push_back(std::move(row->first));
        current = std::move(row->second);
    }
    // Names were gathered from the folder upwards, so they are turned round: "2024" inside
    // "Reports" was collected as 2024, Reports and is returned as Reports, 2024.
    return {names.rbegin(), names.rend()};
}

std::vector<std::string> walk_workspace_folders(db::DbConnection& conn, const std::string& start, const std::string& container) {
    return walk_folders(conn, "workspace_folders", "walk_workspace_folders", start, container);
}
std::vector<std::string> walk_share_folders(db::DbConnection& conn, const std::string& start, const std::string& container) {
    return walk_folders(conn, "share_folders", "walk_share_folders", start, container);
}

// The share's folder under "Shared with me" as the mount names it; its plain title when the
// mount does not list it.
std::string shared_with_me_name(db::DbConnection& conn, const std::string& share_id, std::string title) {
    // A failed read of the list is no error here; the title is used then as well.
    auto shares = db::load_visible_external_shares(conn);
    if (shares) {
        for (auto& [share, folder] : *shares)
            if (share.share_id == share_id) return std::move(folder);
    }
    return title;
}

// Service names become path components: one that is not a single component ("..", "a/b")
// would name a place outside the container, so the path is refused as not existing.
Result<std::filesystem::path> join_components(const std::filesystem::path& mount, const std::vector<std::string>& parts) {
    // The text for the message is built apart from `out`, because `/=` with a name that starts
    // with "/" would replace the path so far. The loop goes on after a bad name so that the
    // message shows the whole path.
    std::string text = mount.string();
    bool usable = true;
    std::filesystem::path out = mount;
    for (const auto& p : parts) {
        text += "/" + p;
        if (!base::validate_name_component(p)) usable = false;
        out /= p;
    }
    if (!usable) return fail(fmt::format("Path does not exist: {}", base::sanitize_utf8(text)));
    return out;
}

std::optional<std::string> mounted_path(const state::AppState& app) {
    auto mount = app.read_mount_state();
    if (mount.kind != state::MountState::Kind::Mounted) return std::nullopt;
    return mount.mount_path;
}

std::string path_text(const std::filesystem::path& p) { return base::sanitize_utf8(p.string()); }

Result<std::optional<Node>> lookup_node(db::DbConnection& conn, std::string_view table, std::string_view id_column,
                                        std::string_view container_column, const std::string& id) {
    // Table and column names become part of the SQL text, so callers must pass fixed names; only
    // the id is bound. No row is an empty optional and not an error, which lets reveal_node go on
    // to the share tables.
    const auto sql = fmt::format("SELECT {}, parent, name FROM {} WHERE {} = ? LIMIT 1", container_column, table, id_column);
    return db::lookup_row(conn, sql, {id}, [](SQLite::Statement& s) {
        db::RowReader r(s);
        auto container = r.text();
        auto parent = r.text();
        return Node{std::move(container), std::move(parent), r.text()};
    });
}

}  // namespace

// Works from database names alone, so the result need not exist on disk. A folder id equal to the
// container id gives the container's own folder. A walk that ends early still gives a path, made
// of the names it gathered.
Result<std::filesystem::path> resolve_local_folder_path(db::DbConnection& conn, const std::filesystem::path& mount,
                                                        std::string_view container_type, const std::string& container_id,
                                                        const std::string& folder_id) {
    std::vector<std::string> parts;
    if (container_type == "workspace") {
        auto workspace = load_workspace(conn, container_id);
        if (!workspace) {
            logger.warn("resolve path: workspace not found", {{"container_id", container_id}, {"error", workspace.error().message}});
            return fail(fmt::format("Workspace not found: {}", workspace.error().message));
        }
        auto folders = walk_workspace_folders(conn, folder_id, container_id);
        if (auto org = org_level(conn, *workspace)) parts.push_back(std::move(*org));
        parts.push_back(workspace->name);
        parts.insert(parts.end(), folders.begin(), folders.end());
        return join_components(mount, parts);
    }
    if (container_type == "share") {
        auto title = load_text(conn, "SELECT title FROM shares WHERE share_id = ? LIMIT 1", container_id);
        if (!title) {
            logger.warn("resolve path: share not found", {{"container_id", container_id}, {"error", title.error().message}});
            return fail(fmt::format("Share not found: {}", title.error().message));
        }
        auto share_folders = walk_share_folders(conn, folder_id, container_id);
        struct Holder {
            std::string folder_id, parent, workspace_id;
        };
        // A workspace folder that carries the share's id marks the place of the share inside that
        // workspace. Whether such a row exists decides between the two places a share can have.
        auto holder = db::required(db::lookup_row(
            conn, "SELECT folder_id, parent, workspace_id FROM workspace_folders WHERE share_id = ? LIMIT 1", {container_id},
            [](SQLite::Statement& s) {
                db::RowReader r(s);
                auto id = r.text();
                auto parent = r.text();
                return Holder{std::move(id), std::move(parent), r.text()};
            }));
        // Only a true "no row" puts the share under the shared directory. Another database error
        // must not be taken for that, or a share that stands in a workspace would get the wrong
        // path.
        if (!holder && db::is_not_found(holder.error())) {
            parts.emplace_back(kSharedWithMeDir);
            parts.push_back(shared_with_me_name(conn, container_id, std::move(*title)));
        } else if (!holder) {
            return fail(fmt::format("Failed to look up share workspace folder: {}", holder.error().message));
        } else {
            auto workspace = load_workspace(conn, holder->workspace_id);
            if (!workspace) return fail(fmt::format("Workspace not found: {}", workspace.error().message));
            auto root = load_text(conn, "SELECT name FROM workspace_folders WHERE share_id = ? LIMIT 1", container_id);
            if (!root) return fail(fmt::format("Share root folder not found: {}", root.error().message));
            // Starts at the holder's parent, since the holder's own name is added last as `root`.
            // With no organisation level, folder "drafts" of a share held by "Q1" inside "Plans"
            // of workspace "Sales" becomes Sales/Plans/Q1/drafts under the mount.
            auto folders = walk_workspace_folders(conn, holder->parent, holder->workspace_id);
            if (auto org = org_level(conn, *workspace)) parts.push_back(std::move(*org));
            parts.push_back(workspace->name);
            parts.insert(parts.end(), folders.begin(), folders.end());
            parts.push_back(std::move(*root));
        }
        parts.insert(parts.end(), share_folders.begin(), share_folders.end());
        return join_components(mount, parts);
    }
    return fail(fmt::format("Unknown container type: {}", container_type));
}

Result<std::string> open_local_folder(const state::AppState& app, const std::string& container_type,
                                      const std::string& container_id, const std::string& parent_id) {
    logger.info("open_local_folder called",
                {{"container_type", container_type}, {"container_id", container_id}, {"parent_id", parent_id}});
    // The mount is checked before the database, so a caller lacking both is told about the mount.
    auto mount = mounted_path(app);
    if (!mount) return fail(std::string(kFilesystemNotMounted));
    auto conn = app.get_db_connection();
    if (!conn) {
        logger.warn("open_local_folder: no database connection");
        return fail(std::string(kNoDatabaseConnection));
    }
    auto path = resolve_local_folder_path(*conn, *mount, container_type, container_id, parent_id);
    if (!path) return tl::unexpected(path.error());
    auto text = path_text(*path);
    logger.info("open_local_folder: resolved path", {{"path", text}});
    return text;
}

VoidResult reveal_path(const FileRevealer& revealer, std::string path) {
    // Only a leading "~/" is expanded: with HOME set to /home/u, "~/a" becomes /home/u/a. A bare
    // "~" or "~name/a" is taken as written, and so is "~/a" when HOME is unset or not valid UTF-8.
    if (path.size() >= 2 && path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && base::is_valid_utf8(home)) path = fmt::format("{}/{}", home, path.substr(2));
    }
    std::error_code ec;
    // The error_code forms report failures without throwing; a path whose state cannot be read
    // counts as not existing.
    if (!std::filesystem::exists(path, ec)) return fail(fmt::format("Path does not exist: {}", path));
    // Resolves links and ".." so the file manager gets the real absolute path. A path that
    // vanishes after the check above fails here with the system's message.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(ec.message());
    // `reveal` may be unset, so it is tested before the call.
    if (!revealer.reveal) return fail("No file manager to reveal " + path_text(canonical));
    return revealer.reveal(path_text(canonical));
}

VoidResult reveal_node(const state::AppState& app, const FileRevealer& revealer, const std::string& local_id,
                       const std::string& node_kind) {
    auto mount = mounted_path(app);
    if (!mount) return fail(std::string(kFilesystemNotMounted));
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    const bool file = node_kind == "file";
    // The kind becomes part of table and column names below, so nothing but these two words may
    // pass. "file" gives workspace_files and file_id, "folder" gives workspace_folders and
    // folder_id.
    if (!file && node_kind != "folder") return fail(fmt::format("Unknown node kind: {}", node_kind));
    const std::string kind = file ? "file" : "folder";
    const std::string id_column = kind + "_id";

    std::string container_type = "workspace";
    auto node = lookup_node(*conn, "workspace_" + kind + "s", id_column, "workspace_id", local_id);
    if (!node) return fail(fmt::format("Failed to look up workspace {}: {}", kind, node.error().message));
    // The share tables are asked only when the workspace table has no such row; a failed lookup
    // has already returned above.
    if (!*node) {
        container_type = "share";
        node = lookup_node(*conn, "share_" + kind + "s", id_column, "share_id", local_id);
        if (!node) return fail(fmt::format("Failed to look up share {}: {}", kind, node.error().message));
        if (!*node) return fail(file ? "File not found" : "Folder not found");
    }
    const Node& found = **node;
    auto folder = resolve_local_folder_path(*conn, *mount, container_type, found.container_id, found.parent);
    if (!folder) return tl::unexpected(folder.error());
    // The node's own name goes through the same component check as the folders above it.
    auto path = join_components(*folder, {found.name});
    if (!path) return tl::unexpected(path.error());
    // Nothing below needs the database, so the connection is given up before the file manager is
    // called and not held during that call.
    conn->release();
    return reveal_path(revealer, path_text(*path));
}

void register_file_commands(ipc::Dispatcher& dispatcher) {
    using App = std::shared_ptr<state::AppState>;
    dispatcher.handle<ipc::cmd::OpenLocalFolder, state::AppState>(
        [](const ipc::CallContext&, App app, std::string type, std::string id, std::string parent) {
            return open_local_folder(*app, type, id, parent);
        });
    // Takes only the revealer, so a path can be revealed with no mount and no database open.
    dispatcher.handle<ipc::cmd::RevealPath, FileRevealer>(
        [](const ipc::CallContext&, std::shared_ptr<FileRevealer> revealer, std::string path) {
            return reveal_path(*revealer, std::move(path));
        });
    dispatcher.handle<ipc::cmd::RevealNode, state::AppState, FileRevealer>(
        [](const ipc::CallContext&, App app, std::shared_ptr<FileRevealer> revealer, std::string id, std::string kind) {
            return reveal_node(*app, *revealer, id, kind);
        });
}

}  // namespace quilta::commands
