// The commit's view of the local tree: items read at their backing path (the serving process
// never goes through its own mount) and the conflicted-copy move that frees a name.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cloud_filter/identity.hpp"
#include "runtime/clock.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::placeholders {

// The item at the local `path`: none when nothing is there; the error text for any other failure.
tl::expected<std::optional<struct stat>, std::string> stat_local(const std::filesystem::path& path);

// The components of `path`: a folder comes before what it holds when items are ordered by it.
std::size_t path_depth(const std::filesystem::path& path);

// "{stem} (conflicted copy {local time}).{ext}" beside `path`.
std::filesystem::path conflicted_copy_path(const std::filesystem::path& path, rt::Clock::Wall now);

enum class AsideFailure { NameTaken, Failed };
struct AsideError {
    AsideFailure kind;
    std::string text;
};
// Hands the moved copy's new path to local change detection (none: nobody is told). Returns the
// one it replaces.
using AsideDispatcher = std::function<void(const std::filesystem::path&)>;
AsideDispatcher set_moved_aside_dispatcher(AsideDispatcher dispatcher);
// The dispatcher set now (none: nobody is told).
AsideDispatcher moved_aside_dispatcher();

// Moves the plain item at `path` to its conflicted-copy name, never over another item, and hands
// the copy's new path to the dispatcher.
tl::expected<std::filesystem::path, AsideError> move_aside(const std::filesystem::path& path, rt::Clock::Wall now);

// What the stored row of a file identity ("wsfile:", "shfile:") says of the file.
struct StoredFile {
    bool share = false;
    std::string container_id;
    std::string file_id;
    std::optional<std::string> server_file_id;
    std::string hash, hash_algo;
};
std::optional<StoredFile> load_stored_file(const state::AppState& app, const cloud_filter::PlaceholderIdentity& identity);

// Whether the local file at `path` hashes to the row's hash; none when it cannot be compared.
std::optional<bool> holds_stored_content(const StoredFile& row, const std::filesystem::path& path);

}  // namespace quilta::placeholders
