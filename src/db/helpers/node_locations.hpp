// Single-row lookups by which revealing a node and opening a local folder find a node's place in
// the local tree: its name, its parent and its container, one row per level. A missing row is
// none, not an error; a failed statement or undecodable row is the database error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

template <class... T>
using Lookup = Result<std::optional<std::tuple<T...>>>;
using OptText = std::optional<std::string>;

// workspaces by workspace_id: (org_domain, name)
Lookup<OptText, std::string> lookup_workspace_name(DbConnection& conn, std::string_view workspace_id);
// shares by share_id: (title, parent_workspace)
Lookup<std::string, OptText> lookup_share_title(DbConnection& conn, std::string_view share_id);
// workspace_files by file_id: (workspace_id, parent, name)
Lookup<std::string, std::string, std::string> lookup_workspace_file(DbConnection& conn, std::string_view file_id);
// workspace_folders by folder_id: (workspace_id, parent, name)
Lookup<std::string, std::string, std::string> lookup_workspace_folder(DbConnection& conn, std::string_view folder_id);
// workspace_folders by share_id (neither unique nor indexed: whichever row comes first): (name)
Lookup<std::string> lookup_share_root_folder_name(DbConnection& conn, std::string_view share_id);
// workspace_folders by share_id: (folder_id, parent, workspace_id)
Lookup<std::string, std::string, std::string> lookup_share_root_folder(DbConnection& conn, std::string_view share_id);
// share_files by file_id: (share_id, parent, name)
Lookup<std::string, std::string, std::string> lookup_share_file(DbConnection& conn, std::string_view file_id);
// share_folders by folder_id: (share_id, parent, name)
Lookup<std::string, std::string, std::string> lookup_share_folder(DbConnection& conn, std::string_view folder_id);
// share_folders by folder_id: (name, parent)
Lookup<std::string, std::string> lookup_share_folder_name(DbConnection& conn, std::string_view folder_id);

}  // namespace quilta::db
