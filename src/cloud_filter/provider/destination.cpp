/*
 * Turns the path of a folder that an item is moved into into the parent and container values of
 * that move. The placeholder on disk is probed for its identity, the identity's kind picks the
 * lookup, and the row found supplies the ids. The result has three states: an error, none when the
 * path cannot hold an item, or a filled destination.
 */
#include "cloud_filter/provider/destination.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/temp_ids.hpp"
#include "stored/shares.hpp"

namespace quilta::cloud_filter {

namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::destination");

using skyvane::ProviderError;
using Kind = PlaceholderIdentity::Kind;

// Both folder tables share this template because it reads the same three columns from either row
// type; the caller passes the container id, whose column name differs.
template <class Row>
skyvane::ProviderResult<std::optional<DestinationParent>> folder_destination(const Result<Row>& row, std::string_view text,
                                                                             const std::string& container,
                                                                             const char* type) {
    if (!row) return tl::unexpected(ProviderError::not_found(std::string(text)));
    auto chosen = choose_destination_parent_id(row->server_folder_id, row->folder_id, row->name);
    if (!chosen) return tl::unexpected(chosen.error());
    return DestinationParent{chosen->first, row->folder_id, container, type, chosen->second};
}

}  // namespace

skyvane::ProviderResult<std::optional<DestinationParent>> resolve_destination_parent(db::DbConnection& conn,
                                                                                     const std::filesystem::path& parent_path) {
    auto probed = probe_placeholder_identity(parent_path);
    if (!probed) return tl::unexpected(probed.error());
    if (!*probed) return std::nullopt;
    // A reference into `probed`, which therefore has to outlive each use below.
    const auto& id = (*probed)->id;
    const auto text = fmt_placeholder_identity(**probed);
    switch ((*probed)->kind) {
        // At the top of a container the job names "root", while the local parent is the container
        // id itself.
        case Kind::Workspace: return DestinationParent{"root", id, id, "workspace", false};
        case Kind::WorkspaceFolder: {
            auto row = db::load_workspace_folder_by_folder_id(conn, id);
            // The container argument is evaluated before the call, so a failed lookup must not be
            // dereferenced here; the empty string goes unused, since `folder_destination` returns
            // first.
            return folder_destination(row, text, row ? row->workspace_id : std::string(), "workspace");
        }
        case Kind::Share: {
            auto internal = stored::is_workspace_internal_share(conn, id);
            if (internal && *internal) {
                logger.error("mutate: destination parent carries an internal share identity; refusing move",
                             {{"share_id", id}, {"parent_path", parent_path.string()}});
                return tl::unexpected(ProviderError::mutation_failed(
                    fmt::format("destination '{}' is a workspace-internal share, not a container", id)));
            }
            return DestinationParent{"root", id, id, "share", false};
        }
        case Kind::ShareFolder: {
            auto row = db::load_share_folder_by_folder_id(conn, id);
            return folder_destination(row, text, row ? row->share_id : std::string(), "share");
        }
        default: return std::nullopt;
    }
}

skyvane::ProviderResult<std::pair<std::string, bool>> choose_destination_parent_id(
    const std::optional<std::string>& server_id, std::string_view local_id, std::string_view label) {
    // An empty server id counts as missing. With server id "" and a temp local id the result is
    // that temp id and true; with "abc" it is "abc" and false.
    if (server_id && !server_id->empty()) return std::pair{*server_id, false};
    if (db::is_temp_id(local_id)) return std::pair{std::string(local_id), true};
    return tl::unexpected(skyvane::ProviderError::mutation_failed(
        fmt::format("destination parent '{}' has neither a server id nor a pending mkdir", label)));
}

}  // namespace quilta::cloud_filter
