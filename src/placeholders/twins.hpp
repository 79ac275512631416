// The workspace and share twins of the stored tree: tables, key column, type text, identity
// prefixes and row loaders, so each operation over the tree is written once.
#pragma once

#include <string>
#include <string_view>

#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"

namespace quilta::placeholders {

// Compile-time description of the workspace tree, passed as T to the templates in rows.cpp. There
// is no common base class: the templates use the member names directly, so a member they need must
// exist under the same name and with a matching meaning in ShareTables.
struct WorkspaceTables {
    using Folder = db::WorkspaceFolder;
    using File = db::WorkspaceFile;
    static constexpr const char* folders = "workspace_folders";
    static constexpr const char* files = "workspace_files";
    // Has to be a column of both tables above, since the same constant goes into statements on
    // files and on folders.
    static constexpr const char* key = "workspace_id";
    static constexpr const char* type = "workspace";
    // Returns a reference into the record, so the record has to outlive its use.
    static const std::string& container(const Folder& f) { return f.workspace_id; }
    static const std::string& container(const File& f) { return f.workspace_id; }
    // The colon keeps the two prefixes apart: "wsf:" and "wsfile:" differ at the fourth character,
    // so neither is the start of the other.
    static constexpr const char* folder_prefix = "wsf:";
    static constexpr const char* file_prefix = "wsfile:";
    static auto load_folder(db::DbConnection& c, std::string_view id) { return db::load_workspace_folder_by_folder_id(c, id); }
    static auto load_file(db::DbConnection& c, std::string_view id) { return db::load_workspace_file_by_file_id(c, id); }
    // One level only; going deeper is left to the recursive callers, which use folders_below for
    // it.
    static auto files_below(db::DbConnection& c, std::string_view id) { return db::load_workspace_files_by_parent(c, id); }
    static auto folders_below(db::DbConnection& c, std::string_view id) { return db::load_workspace_folders_by_parent(c, id); }
};
// Share counterpart, member for member; a change to one struct's interface belongs in both.
struct ShareTables {
    using Folder = db::ShareFolder;
    using File = db::ShareFile;
    static constexpr const char* folders = "share_folders";
    static constexpr const char* files = "share_files";
    static constexpr const char* key = "share_id";
    static constexpr const char* type = "share";
    static const std::string& container(const Folder& f) { return f.share_id; }
    static const std::string& container(const File& f) { return f.share_id; }
    static constexpr const char* folder_prefix = "shf:";
    static constexpr const char* file_prefix = "shfile:";
    static auto load_folder(db::DbConnection& c, std::string_view id) { return db::load_share_folder_by_folder_id(c, id); }
    static auto load_file(db::DbConnection& c, std::string_view id) { return db::load_share_file_by_file_id(c, id); }
    static auto files_below(db::DbConnection& c, std::string_view id) { return db::load_share_files_by_parent(c, id); }
    static auto folders_below(db::DbConnection& c, std::string_view id) { return db::load_share_folders_by_parent(c, id); }
};

}  // namespace quilta::placeholders
