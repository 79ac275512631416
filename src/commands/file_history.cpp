/*
 * Builds the history answer for one file or folder from its stored rows, its live row and the web
 * addresses. After the session and connection checks, get_file_history settles the title and
 * whether the node still exists, then open_link tries addresses from the most exact to the most
 * general. The address builders fail on a missing row or a folder without a server id, and `link`
 * turns that failure into "try the next one". The title search and the link search share the
 * parsed records.
 */
#include "commands/file_history.hpp"

#include <fmt/format.h>

#include "commands/checks.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "history/records.hpp"
#include "ipc/dispatcher.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "state/app_state.hpp"

namespace quilta::commands {
namespace {

using history::ChangeData;
using Parsed = tl::expected<ChangeData, std::string>;

std::string segment(std::string_view text) { return api::encode_path_segment(text); }

// A template because workspace and share folders are separate row types. A failed lookup keeps its
// own error; a row without a server id gets one made here.
template <class Row>
Result<std::string> server_folder_id_of(const Result<Row>& folder) {
    if (!folder) return tl::unexpected(folder.error());
    if (!folder->server_folder_id) return fail("Folder has no server id yet");
    return *folder->server_folder_id;
}

// `storage` goes in as given, so callers encode a folder id first; the fixed word "root" needs no
// encoding.
std::string workspace_address(const WebAddresses& web, const db::DbWorkspace& workspace, std::string_view storage) {
    return fmt::format("{}/workspace/{}/storage/{}", web_base_url(web, workspace.org_domain), segment(workspace.folder_name),
                       storage);
}

// The root of a share is its address without a query. Share "plans" with folder "42" ends in
// "/shared/plans?folder=42".
std::string share_address(db::DbConnection& conn, const WebAddresses& web, const db::DbShare& share,
                          const std::optional<std::string>& folder) {
    auto url = fmt::format("{}/shared/{}", web_base_url(web, share_org_domain(conn, share)), segment(share.custom_name));
    if (folder) url += "?folder=" + segment(*folder);
    return url;
}

// A live file: the address of the folder that holds it ("root" / no folder directly in the root).
Result<std::string> live_workspace_file_url(db::DbConnection& conn, const WebAddresses& web, std::string_view file_id) {
    auto file = db::load_workspace_file_by_file_id(conn, file_id);
    if (!file) return tl::unexpected(file.error());
    auto workspace = db::load_workspace_by_id(conn, file->workspace_id);
    if (!workspace) return tl::unexpected(workspace.error());
    // A parent equal to the workspace id means the file lies directly in the root, where there is
    // no folder row to look up. Otherwise the parent must have a server id, or the file has no
    // address.
    if (file->parent == file->workspace_id) return workspace_address(web, *workspace, "root");
    auto parent = server_folder_id_of(db::load_workspace_folder_by_folder_id(conn, file->parent));
    if (!parent) return tl::unexpected(parent.error());
    return workspace_address(web, *workspace, segment(*parent));
}

Result<std::string> live_share_file_url(db::DbConnection& conn, const WebAddresses& web, std::string_view file_id) {
    auto file = db::load_share_file_by_file_id(conn, file_id);
    if (!file) return tl::unexpected(file.error());
    auto share = db::load_share_by_id(conn, file->share_id);
    if (!share) return tl::unexpected(share.error());
    // As with workspaces, the container's own id as parent marks the root.
    if (file->parent == file->share_id) return share_address(conn, web, *share, std::nullopt);
    auto parent = server_folder_id_of(db::load_share_folder_by_folder_id(conn, file->parent));
    if (!parent) return tl::unexpected(parent.error());
    return share_address(conn, web, *share, *parent);
}

// The parent a record names, for the walk towards a surviving ancestor.
std::optional<std::string> recorded_parent(const ChangeData& change) {
    // After a move the new parent counts, as that is where the node was put. Any other kind of
    // record, such as a plain rename, gives nothing, and open_link goes on to the next older
    // record.
    if (auto c = std::get_if<history::CreatedData>(&change)) return c->parent_id;
    if (auto d = std::get_if<history::DeletedData>(&change)) return d->last_known_parent_id;
    if (auto m = std::get_if<history::MovedData>(&change)) return m->new_parent_id;
    if (auto rm = std::get_if<history::RenamedAndMovedData>(&change)) return rm->new_parent_id;
    return std::nullopt;
}

// The builder's error is dropped on purpose: a candidate without an address only means that the
// next one is tried.
std::optional<ipc::HistoryOpenLink> link(const char* kind, Result<std::string> url) {
    if (!url) return std::nullopt;
    return ipc::HistoryOpenLink{kind, std::move(*url)};
}

// Each stored record is parsed once, on first use.
class ParsedEntries {
public:
    explicit ParsedEntries(const std::vector<db::FileHistoryEntry>& rows) : rows_(rows), parsed_(rows.size()) {}
    std::size_t size() const { return rows_.size(); }
    // Null means the record could not be parsed. The outer optional says whether parsing was tried
    // and the inner value how it ended, so a bad record is not parsed twice. The pointer stays
    // good while this object lives, since parsed_ keeps its size.
    const ChangeData* at(std::size_t i) {
        if (!parsed_[i]) parsed_[i] = history::parse_change_data(rows_[i].change_data);
        return *parsed_[i] ? &**parsed_[i] : nullptr;
    }

private:
    // A reference, not a copy: the rows must outlive this object and stay in place until the last
    // call to at().
    const std::vector<db::FileHistoryEntry>& rows_;
    std::vector<std::optional<Parsed>> parsed_;
};

// The first address that can be built wins: the node itself, then its newest recorded parent, then
// the container of the newest row. A deleted file whose recorded parent folder is still known to
// the service therefore links to that folder.
std::optional<ipc::HistoryOpenLink> open_link(db::DbConnection& conn, const WebAddresses& web,
                                              const ipc::HistorySubject& subject, bool exists,
                                              const std::vector<db::FileHistoryEntry>& rows, ParsedEntries& parsed) {
    if (exists && subject.node_kind == "file") {
        if (auto l = link("file", live_workspace_file_url(conn, web, subject.local_id))) return l;
        if (auto l = link("file", live_share_file_url(conn, web, subject.local_id))) return l;
    }
    // A live folder the service does not know yet yields nothing here and falls through to the
    // recorded parent.
    if (exists && subject.node_kind == "folder") {
        if (auto l = link("folder", workspace_folder_url(conn, web, subject.local_id))) return l;
        if (auto l = link("folder", share_folder_url(conn, web, subject.local_id))) return l;
    }
    // The newest record that names a parent decides; older ones are not tried.
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const auto* change = parsed.at(i);
        if (!change) continue;
        const auto parent = recorded_parent(*change);
        if (!parent) continue;
        // The recorded id does not say what it names, so it is tried as each kind in turn. The
        // last two cover a parent that is the container itself, as it is for files in a root.
        if (auto l = link("folder", workspace_folder_url(conn, web, *parent))) return l;
        if (auto l = link("folder", share_folder_url(conn, web, *parent))) return l;
        if (auto l = link("workspace", workspace_root_url(conn, web, *parent))) return l;
        if (auto l = link("workspace", share_root_url(conn, web, *parent))) return l;
        break;
    }
    // Without rows there is no recorded container to fall back on, and front() below needs at
    // least one.
    if (rows.empty()) return std::nullopt;
    const auto& newest = rows.front();
    if (newest.workspace_id)
        if (auto l = link("workspace", workspace_root_url(conn, web, *newest.workspace_id))) return l;
    if (newest.share_id)
        if (auto l = link("workspace", share_root_url(conn, web, *newest.share_id))) return l;
    return std::nullopt;
}

// The live row's name; the workspace table wins when both hold the id.
std::optional<std::string> live_name(db::DbConnection& conn, const ipc::HistorySubject& subject) {
    const auto& id = subject.local_id;
    if (subject.node_kind == "file") {
        if (auto f = db::load_workspace_file_by_file_id(conn, id)) return f->name;
        if (auto f = db::load_share_file_by_file_id(conn, id)) return f->name;
    } else if (subject.node_kind == "folder") {
        if (auto f = db::load_workspace_folder_by_folder_id(conn, id)) return f->name;
        if (auto f = db::load_share_folder_by_folder_id(conn, id)) return f->name;
    }
    // A node kind other than "file" or "folder" ends here too and so counts as not existing.
    return std::nullopt;
}

}  // namespace

std::string web_base_url(const WebAddresses& web, const std::optional<std::string>& org_domain) {
    if (org_domain && is_dns_label(*org_domain)) return fmt::format("https://{}.{}", *org_domain, web.web_domain);
    return fmt::format("https://{}", web.web_domain);
}

std::optional<std::string> share_org_domain(db::DbConnection& conn, const db::DbShare& share) {
    // A parent workspace that is found decides, even when it has no domain itself; the
    // organisation is asked only when there is no parent workspace or its row cannot be loaded.
    if (share.parent_workspace)
        if (auto workspace = db::load_workspace_by_id(conn, *share.parent_workspace)) return workspace->org_domain;
    if (share.parent_org)
        if (auto org = db::load_org_by_org_id(conn, *share.parent_org)) return org->domain;
    return std::nullopt;
}

Result<std::string> workspace_folder_url(db::DbConnection& conn, const WebAddresses& web, std::string_view folder_id) {
    auto folder = db::load_workspace_folder_by_folder_id(conn, folder_id);
    // A failed folder lookup comes back through server_id, so past the next check `folder` holds a
    // row and may be read.
    auto server_id = server_folder_id_of(folder);
    if (!server_id) return tl::unexpected(server_id.error());
    auto workspace = db::load_workspace_by_id(conn, folder->workspace_id);
    if (!workspace) return tl::unexpected(workspace.error());
    return workspace_address(web, *workspace, segment(*server_id));
}

Result<std::string> share_folder_url(db::DbConnection& conn, const WebAddresses& web, std::string_view folder_id) {
    auto folder = db::load_share_folder_by_folder_id(conn, folder_id);
    // The one check on server_id covers a failed folder lookup here as well.
    auto server_id = server_folder_id_of(folder);
    if (!server_id) return tl::unexpected(server_id.error());
    auto share = db::load_share_by_id(conn, folder->share_id);
    if (!share) return tl::unexpected(share.error());
    return share_address(conn, web, *share, *server_id);
}

Result<std::string> workspace_root_url(db::DbConnection& conn, const WebAddresses& web, std::string_view workspace_id) {
    auto workspace = db::load_workspace_by_id(conn, workspace_id);
    if (!workspace) return tl::unexpected(workspace.error());
    return workspace_address(web, *workspace, "root");
}

Result<std::string> share_root_url(db::DbConnection& conn, const WebAddresses& web, std::string_view share_id) {
    auto share = db::load_share_by_id(conn, share_id);
    if (!share) return tl::unexpected(share.error());
    return share_address(conn, web, *share, std::nullopt);
}

Result<ipc::FileHistoryResponse> get_file_history(const state::AppState& app, const WebAddresses& web,
                                                  const ipc::HistorySubject& subject) {
    if (auto session = require_session(app); !session) return tl::unexpected(session.error());
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    auto rows = db::load_file_history(*conn, subject.local_id, subject.node_kind);
    if (!rows) return tl::unexpected(rows.error());

    ipc::FileHistoryResponse out;
    out.node_kind = subject.node_kind;
    out.local_id = subject.local_id;
    ParsedEntries parsed(*rows);
    auto name = live_name(*conn, subject);
    // Taken before the delete records are searched: the loop below may fill `name` for a node that
    // is gone, and testing it later would show that node as live.
    out.exists = name.has_value();
    if (!name) {
        // Goes from the newest record to older ones and stops once a delete record has given a
        // name. Unreadable records and other kinds are passed over.
        for (std::size_t i = 0; i < parsed.size() && !name; ++i) {
            const auto* change = parsed.at(i);
            if (const auto* deleted = change ? std::get_if<history::DeletedData>(change) : nullptr)
                name = deleted->last_known_name;
        }
    }
    // With neither a live row nor a name from a delete record, the local id serves as the title.
    out.title = name.value_or(subject.local_id);
    // The ids come from the newest row alone; older rows may name another container.
    if (!rows->empty()) {
        out.server_id = rows->front().server_id;
        out.workspace_id = rows->front().workspace_id;
        out.share_id = rows->front().share_id;
    }
    // Must come before the rows are moved into the answer: open_link reads them directly and
    // through `parsed`, which refers to them.
    out.open_link = open_link(*conn, web, subject, out.exists, *rows, parsed);
    out.entries = std::move(*rows);
    return out;
}

void register_file_history_commands(ipc::Dispatcher& dispatcher, WebAddresses web) {
    // The handler keeps its own copy of the addresses, so the caller's need not outlive
    // registration.
    dispatcher.handle<ipc::cmd::GetFileHistory, state::AppState>(
        [web](ipc::CallContext, std::shared_ptr<state::AppState> app,
              ipc::HistorySubject subject) -> ipc::Task<Result<ipc::FileHistoryResponse>> {
            co_return get_file_history(*app, web, subject);
        });
}

}  // namespace quilta::commands
