/*
 * Reads and writes share rows, and works out which joined shares lie outside the user's joined
 * workspaces and what folder names they get. The chain ends in load_visible_external_shares: it
 * takes the joined shares, drops those tied to a joined workspace, drops those of hidden or
 * unknown organisations, and names the rest. A failed query at any step ends the chain with its
 * error. Names are computed over the whole remaining list, so one share's name can change when
 * another with the same title appears.
 */
#include "db/helpers/shares.hpp"


#include <map>
#include <set>
#include <unordered_map>

#include "db/helpers/folder_nodes.hpp"
#include "db/sql.hpp"

namespace quilta::db {
namespace {

// Read by position in read_share_row, so both must keep the same order. Neighbours of one type,
// such as link_1 and link_2, would swap without any error.
constexpr const char* kShareColumns = "id, share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, display_type, share_level, share_type, notify, parent_type, parent_workspace, parent_user, parent_org, creator, closed, archived, locked, suspended, is_orphaned, download_enabled, workspace_style, guest_chat_enabled, intelligence, share_link, custom_url, link_1, link_2, link_3, logo, background, accent_color, background_image, platform, storage, capabilities, activity_tracking, comments, event_flow, filesystem, invite, member_visibility, multiplayer, background_color1, background_color2, created, updated, expires, deleted, description, password, user_status, folder_node_id, last_sync_activity";

// Takes one column per call in the order of kShareColumns. Here closed and archived are plain
// bools, while locked and suspended keep NULL as an unset state.
DbShare read_share_row(SQLite::Statement& st) {
    RowReader r(st);
    DbShare s;
    s.id = r.i32();
    s.share_id = r.text();
    s.refreshed = r.text();
    s.title = r.text();
    s.custom_name = r.text();
    s.access_options = r.text();
    s.storage_mode = r.text();
    s.share_category = r.text();
    s.display_type = r.text();
    s.share_level = r.text();
    s.share_type = r.text();
    s.notify = r.text();
    s.parent_type = r.opt_text();
    s.parent_workspace = r.opt_text();
    s.parent_user = r.opt_text();
    s.parent_org = r.opt_text();
    s.creator = r.opt_text();
    s.closed = r.boolean();
    s.archived = r.boolean();
    s.locked = r.opt_bool();
    s.suspended = r.opt_bool();
    s.is_orphaned = r.boolean();
    s.download_enabled = r.boolean();
    s.workspace_style = r.boolean();
    s.guest_chat_enabled = r.boolean();
    s.intelligence = r.boolean();
    s.share_link = r.opt_text();
    s.custom_url = r.opt_text();
    s.link_1 = r.opt_text();
    s.link_2 = r.opt_text();
    s.link_3 = r.opt_text();
    s.logo = r.opt_text();
    s.background = r.opt_text();
    s.accent_color = r.opt_text();
    s.background_image = r.text();
    s.platform = r.opt_i64();
    s.storage = r.opt_i64();
    s.capabilities = r.text();
    s.activity_tracking = r.text();
    s.comments = r.text();
    s.event_flow = r.text();
    s.filesystem = r.text();
    s.invite = r.text();
    s.member_visibility = r.text();
    s.multiplayer = r.text();
    s.background_color1 = r.opt_text();
    s.background_color2 = r.opt_text();
    s.created = r.opt_text();
    s.updated = r.opt_text();
    s.expires = r.opt_text();
    s.deleted = r.opt_text();
    s.description = r.opt_text();
    s.password = r.opt_text();
    s.user_status = r.opt_text();
    s.folder_node_id = r.opt_text();
    s.last_sync_activity = r.opt_text();
    return s;
}

// Built by appending: g++ 12 at -O1 takes the chained + of string temporaries for an overflow.
std::string share_select(const std::string& where) {
    std::string sql = "SELECT ";
    sql.append(kShareColumns).append(" FROM shares WHERE ").append(where);
    return sql;
}

// The first `n` UTF-8 characters of `s` (whole characters; the whole text when shorter).
std::string utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        // The first byte is taken unconditionally, so the loop advances even on malformed text;
        // the inner loop then takes the continuation bytes, whose top bits are 10. For "éa" and n
        // = 1, the byte C3 is taken, A9 follows as a continuation, and the result is the two bytes
        // of "é". Cutting between them would leave invalid UTF-8.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

// A text from the service made into one safe path component.
std::string safe_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte without harming UTF-8, because the bytes of a multi-byte character are
    // all 0x80 or higher and cannot equal a separator. "a/b" becomes "a_b".
    for (char c : text) out.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
    if (out.empty()) return "Untitled share";
    // These names mean the directory itself and its parent, so they become "_" and "__".
    if (out == "." || out == "..") return std::string(out.size(), '_');
    return out;
}

}  // namespace

// Returns one name per share, in input order. Titles "Docs", "Docs" and "Plans" with custom names
// "alpha-team", "beta" and "x" give "Docs (alpha-te)", "Docs (beta)" and "Plans": only repeated
// titles get a tag.
std::vector<std::string> share_folder_names(const std::vector<DbShare>& shares) {
    std::vector<std::string> base;
    std::unordered_map<std::string, int> per_title;
    for (const auto& s : shares) {
        // Repeats are counted on the cleaned titles, since those become the folder names: "a/b"
        // and "a_b" differ as titles but would collide on disk.
        base.push_back(safe_component(s.title));
        ++per_title[base.back()];
    }
    std::vector<std::string> names;
    std::vector<bool> tagged;
    std::unordered_map<std::string, int> per_name;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // The title counts are complete by now, so the first share of a repeated title is tagged
        // as well, not just the later ones.
        const bool repeat = per_title[base[i]] > 1;
        if (repeat) {
            const auto& s = shares[i];
            // The tag is the first 8 characters of the custom name, or of the share id when there
            // is none. It is cleaned like the title because it becomes part of the same path
            // component.
            names.push_back(base[i] + " (" + safe_component(utf8_prefix(s.custom_name.empty() ? s.share_id : s.custom_name, 8)) + ")");
        } else {
            names.push_back(base[i]);
        }
        tagged.push_back(repeat);
        // Counts the finished names, untagged ones included, so a tagged name that equals another
        // share's plain title is also caught below. The counts are not changed during renaming, so
        // every tagged share in a tie moves to its full id: custom names "marketing-a" and
        // "marketing-b" both shorten to "marketin".
        ++per_name[names.back()];
    }
    // Equal titles with equal tags: the whole share id, unique per share, tells them apart.
    for (std::size_t i = 0; i < shares.size(); ++i)
        if (tagged[i] && per_name[names[i]] > 1) names[i] = base[i] + " (" + safe_component(shares[i].share_id) + ")";
    return names;
}

// A share counts as internal when its parent workspace is joined, or when a folder of a joined
// workspace holds it.
Result<std::vector<std::string>> load_internal_share_ids(DbConnection& conn) {
    auto joined = load_workspace_ids_by_user_status(conn, "joined");
    if (!joined) return tl::unexpected(joined.error());
    // With no joined workspace nothing can be internal, and the two lookups below are not run with
    // an empty id list.
    if (joined->empty()) return std::vector<std::string>{};
    auto by_parent = load_share_ids_by_parent_workspaces(conn, *joined);
    if (!by_parent) return tl::unexpected(by_parent.error());
    auto mounted = load_workspace_folder_share_ids_by_workspace_ids(conn, *joined);
    if (!mounted) return tl::unexpected(mounted.error());
    // One share can be found both ways; the set keeps it once and leaves the result sorted by id.
    std::set<std::string> ids(by_parent->begin(), by_parent->end());
    ids.insert(mounted->begin(), mounted->end());
    return std::vector<std::string>(ids.begin(), ids.end());
}

Result<std::vector<DbShare>> load_external_shares(DbConnection& conn) {
    auto internal = load_internal_share_ids(conn);
    if (!internal) return tl::unexpected(internal.error());
    // Filtered in memory rather than with NOT IN, so no id list can exceed the bind limit.
    const std::set<std::string> skip(internal->begin(), internal->end());
    auto joined = lookup_rows(conn, share_select("user_status = ?"), {"joined"}, read_share_row);
    if (!joined) return tl::unexpected(joined.error());
    // Removes in place and keeps the database order of the remaining shares.
    std::erase_if(*joined, [&](const DbShare& s) { return skip.count(s.share_id) > 0; });
    return joined;
}

Result<std::vector<std::pair<DbShare, std::string>>> load_visible_external_shares(DbConnection& conn) {
    auto external = load_external_shares(conn);
    if (!external) return tl::unexpected(external.error());
    auto visibility = load_org_visibility(conn);
    if (!visibility) return tl::unexpected(visibility.error());
    const std::map<std::string, bool> visible(visibility->begin(), visibility->end());
    std::vector<DbShare> kept;
    for (auto& s : *external) {
        // A share without a parent organisation has no visibility flag to consult, so it is kept.
        if (!s.parent_org) {
            kept.push_back(std::move(s));
            continue;
        }
        auto it = visible.find(*s.parent_org);
        // An organisation with no row counts as hidden, the same as one whose flag is off.
        if (it != visible.end() && it->second) kept.push_back(std::move(s));
    }
    // Naming comes after the filter, so a hidden share cannot force a tag onto a visible one. It
    // must also come before the moves below, which empty the titles it reads.
    auto names = share_folder_names(kept);
    std::vector<std::pair<DbShare, std::string>> out;
    for (std::size_t i = 0; i < kept.size(); ++i) out.emplace_back(std::move(kept[i]), std::move(names[i]));
    return out;
}

Result<DbShare> load_share_by_id(DbConnection& conn, std::string_view share_id) {
    return required(lookup_row(conn, share_select("share_id = ? LIMIT 1"), {share_id}, read_share_row));
}

Result<std::vector<std::string>> load_share_ids_by_parent_workspaces(DbConnection& conn,
                                                                     std::span<const std::string> workspace_ids) {
    return select_texts_by_ids(conn, "SELECT share_id FROM shares", "parent_workspace", workspace_ids);
}

// A workspace stores its organisation's domain rather than its id. A missing domain gives an error
// of its own, and a domain without a row gives the not-found error.
Result<Org> load_org_for_workspace(DbConnection& conn, const DbWorkspace& workspace) {
    if (!workspace.org_domain) return fail("No org domain on workspace");
    return Org::from_domain(conn, *workspace.org_domain);
}

// Leaves out id, password and last_sync_activity, so an update keeps what is stored there. An
// empty optional is skipped as in upsert_org, while plain text and flags are written as they
// stand, so the caller has to fill them all.
VoidResult upsert_share_row(DbConnection& conn, const DbShare& row) {
    return db_try([&] {
        UpsertColumns c;
        c.text("share_id", row.share_id);
        c.text("refreshed", row.refreshed);
        c.text("title", row.title);
        c.text("custom_name", row.custom_name);
        c.text("access_options", row.access_options);
        c.text("storage_mode", row.storage_mode);
        c.text("share_category", row.share_category);
        c.text("display_type", row.display_type);
        c.text("share_level", row.share_level);
        c.text("share_type", row.share_type);
        c.text("notify", row.notify);
        c.opt_text("parent_type", row.parent_type);
        c.opt_text("parent_workspace", row.parent_workspace);
        c.opt_text("parent_user", row.parent_user);
        c.opt_text("parent_org", row.parent_org);
        c.opt_text("creator", row.creator);
        c.flag("closed", row.closed);
        c.flag("archived", row.archived);
        c.opt_flag("locked", row.locked);
        c.opt_flag("suspended", row.suspended);
        c.flag("is_orphaned", row.is_orphaned);
        c.flag("download_enabled", row.download_enabled);
        c.flag("workspace_style", row.workspace_style);
        c.flag("guest_chat_enabled", row.guest_chat_enabled);
        c.flag("intelligence", row.intelligence);
        c.opt_text("share_link", row.share_link);
        c.opt_text("custom_url", row.custom_url);
        c.opt_text("link_1", row.link_1);
        c.opt_text("link_2", row.link_2);
        c.opt_text("link_3", row.link_3);
        c.opt_text("logo", row.logo);
        c.opt_text("background", row.background);
        c.opt_text("accent_color", row.accent_color);
        c.text("background_image", row.background_image);
        c.opt_i64("platform", row.platform);
        c.opt_i64("storage", row.storage);
        c.text("capabilities", row.capabilities);
        c.text("activity_tracking", row.activity_tracking);
        c.text("comments", row.comments);
        c.text("event_flow", row.event_flow);
        c.text("filesystem", row.filesystem);
        c.text("invite", row.invite);
        c.text("member_visibility", row.member_visibility);
        c.text("multiplayer", row.multiplayer);
        c.opt_text("background_color1", row.background_color1);
        c.opt_text("background_color2", row.background_color2);
        c.opt_text("created", row.created);
        c.opt_text("updated", row.updated);
        c.opt_text("expires", row.expires);
        c.opt_text("deleted", row.deleted);
        c.opt_text("description", row.description);
        c.opt_text("user_status", row.user_status);
        c.opt_text("folder_node_id", row.folder_node_id);
        // share_id decides whether a row is inserted or updated, so it has to be set before the
        // call.
        c.exec(conn, "shares", "share_id");
    });
}

}  // namespace quilta::db
