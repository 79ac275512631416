// The folder-icon pass: a desktop.ini naming a staged icon in each organisation, workspace and
// share folder below the sync root, the attribute bits of a customised folder, the desktop.ini
// made an in-sync, always-full placeholder, and a shell notification for each changed folder.
// The full sync cycle starts it on a detached thread of its own; at most one pass runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::cloud_filter {

enum class IconKind : std::uint8_t { Org, Workspace, Share, Portal };
// "org.ico", "workspace.ico", "share.ico", "portal.ico".
std::string_view icon_kind_file(IconKind kind);

struct IconTarget {
    std::filesystem::path path;
    IconKind kind = IconKind::Share;
    bool operator==(const IconTarget&) const = default;
};

struct IconPassCounts {
    std::uint32_t total = 0;
    std::uint32_t applied = 0;
    std::uint32_t already_set = 0;
    std::uint32_t skipped = 0;
    bool operator==(const IconPassCounts&) const = default;
};

inline constexpr std::string_view kSharedWithMeFolder = "Shared with me";
inline constexpr std::string_view kDesktopIniName = "desktop.ini";
inline constexpr std::string_view kDesktopIniIdentity = "desktop-ini";
// A share-holding folder deeper than this below its workspace is not decorated.
inline constexpr int kIconParentWalkBound = 64;

// "[.ShellClassInfo]", "IconResource={icon},0", "ConfirmFileOp=0", each ended by CR LF.
std::string desktop_ini_content(const std::filesystem::path& icon_file);

// `parent / name`, or none (logged) when the name is not one path component.
std::optional<std::filesystem::path> icon_target(const std::filesystem::path& parent, std::string_view name);

// The targets in order: each organisation and its joined workspaces, "Shared with me", the
// shares shown there, then the workspace folders that hold a share.
std::vector<IconTarget> collect_icon_targets(db::DbConnection& conn, const std::filesystem::path& sync_root);

// Converts the desktop.ini into a placeholder when it is none yet (true when this call did);
// a rewritten one that already is gets marked in sync again.
bool ensure_desktop_ini_placeholder(const std::filesystem::path& path, bool rewritten);

// Sets exactly these attribute bits (logged at debug on failure).
void set_attrs(const std::filesystem::path& path, std::uint32_t bits);

struct FolderIconEnv {
    std::function<std::optional<db::DbConnection>()> get_db_connection;
    std::filesystem::path sync_root;
    std::filesystem::path icon_dir;  // the staged icons
    // Where the bytes of a path under the sync root are read and written: the path itself on
    // the mounted root.
    std::function<std::filesystem::path(const std::filesystem::path&)> local_path = [](const std::filesystem::path& p) {
        return p;
    };
    // Blocks the pass's thread between attempts.
    std::function<void(std::chrono::seconds)> sleep;
};

// One attempt's treatment of the targets.
IconPassCounts apply_icons_to_targets(const std::vector<IconTarget>& targets, const FolderIconEnv& env);

// The whole pass: three attempts, 0 s, 2 s and 5 s apart, each over a fresh connection.
void apply_folder_icons(const FolderIconEnv& env);
// For the sync cycle: the app's database, the default sync root, real sleeps.
void apply_folder_icons(const state::AppState& app, const std::filesystem::path& icon_dir);

}  // namespace quilta::cloud_filter
