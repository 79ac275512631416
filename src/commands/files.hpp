// Where an item lives on the mount: the local path of a container's folder, derived from the
// stored rows and the mount path, and showing a path or a node in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc { class Dispatcher; }
namespace quilta::state { class AppState; }

namespace quilta::commands {

inline constexpr std::string_view kFilesystemNotMounted = "Filesystem is not mounted";
inline constexpr std::string_view kSharedWithMeDir = "Shared with me";
// A longer chain of parents than this is taken as a loop.
inline constexpr std::size_t kMaxFolderDepth = 4096;

// Managed state: shows an item selected in the file manager (the real one asks the desktop's
// file manager, else opens the folder).
struct FileRevealer {
    std::function<VoidResult(const std::string& path)> reveal;
};

// The local folder of (`container_type`, `container_id`, `folder_id`) below `mount`; the
// errors are the window's texts.
Result<std::filesystem::path> resolve_local_folder_path(db::DbConnection& conn, const std::filesystem::path& mount,
                                                        std::string_view container_type, const std::string& container_id,
                                                        const std::string& folder_id);

Result<std::string> open_local_folder(const state::AppState& app, const std::string& container_type,
                                      const std::string& container_id, const std::string& parent_id);
VoidResult reveal_path(const FileRevealer& revealer, std::string path);
VoidResult reveal_node(const state::AppState& app, const FileRevealer& revealer, const std::string& local_id,
                       const std::string& node_kind);

// Needs state::AppState and FileRevealer.
void register_file_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
