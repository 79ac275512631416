/*
 * Reads local items at their backing path, compares them with the stored rows, and moves an item
 * aside under a conflicted-copy name. move_aside builds the name, moves the item and then calls
 * the registered dispatcher with the new path. That dispatcher is the only state kept here, shared
 * by the whole process and guarded by a mutex.
 */
#include "placeholders/local_fs.hpp"

#include <mutex>

#include <ctime>

#include <fmt/format.h>

#include "cloud_filter/placeholder_ops.hpp"
#include "db/helpers/file_nodes.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"

namespace quilta::placeholders {

namespace fs = std::filesystem;

tl::expected<std::optional<struct stat>, std::string> stat_local(const fs::path& path) {
    auto backing = cf::BackingPathOf(path.string());
    if (!backing) return tl::unexpected(backing.error().text());
    struct stat st{};
    // lstat reports a symbolic link itself, not its target. ENOTDIR counts as absent too: a parent
    // in the path is a plain file, so nothing can be below it.
    if (::lstat(backing->c_str(), &st) == 0) return st;
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::nullopt;
    return tl::unexpected(fmt::format("stat({}): {}", path.string(), std::strerror(e)));
}

// The root counts as a component: "/a/b" gives 3.
std::size_t path_depth(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

fs::path conflicted_copy_path(const fs::path& path, rt::Clock::Wall now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    // The stamp has 17 characters and fits the buffer; 14:05:09 becomes "140509". Its finest step
    // is a second, so two copies of one name within the same second get the same path, and the
    // later move can fail with NameTaken.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    return path.parent_path() / cloud_filter::conflicted_copy_name(path.filename().string(), stamp);
}

namespace {
std::mutex g_aside_mutex;
AsideDispatcher g_aside_dispatcher;
}  // namespace

AsideDispatcher set_moved_aside_dispatcher(AsideDispatcher dispatcher) {
    std::lock_guard lock(g_aside_mutex);
    std::swap(g_aside_dispatcher, dispatcher);
    return dispatcher;
}

AsideDispatcher moved_aside_dispatcher() {
    // Returns a copy, so the caller runs the dispatcher after the lock is released and the
    // dispatcher may itself call the setter.
    std::lock_guard lock(g_aside_mutex);
    return g_aside_dispatcher;
}

tl::expected<fs::path, AsideError> move_aside(const fs::path& path, rt::Clock::Wall now) {
    auto aside = conflicted_copy_path(path, now);
    auto moved = cf::MoveItemOwn(path.string(), aside.string());
    if (moved) {
        // The layer's own move reports nothing to the watch, and the sweep skips shares: the copy
        // is handed to local change detection here, so it uploads as the new file it now is.
        if (auto dispatch = moved_aside_dispatcher()) dispatch(aside);
        return aside;
    }
    if (moved.error().code == cf::hr::kAlreadyExists)
        return tl::unexpected(AsideError{AsideFailure::NameTaken, fmt::format("{} is taken", aside.string())});
    return tl::unexpected(AsideError{AsideFailure::Failed, moved.error().text()});
}

std::optional<StoredFile> load_stored_file(const state::AppState& app, const cloud_filter::PlaceholderIdentity& identity) {
    using K = cloud_filter::PlaceholderIdentity::Kind;
    // None covers a folder identity, a missing connection and a missing row alike; callers cannot
    // tell them apart.
    if (identity.kind != K::WorkspaceFile && identity.kind != K::ShareFile) return std::nullopt;
    auto conn = app.get_db_connection();
    if (!conn) return std::nullopt;
    if (identity.kind == K::WorkspaceFile) {
        auto row = db::load_workspace_file_by_file_id(*conn, identity.id);
        if (!row) return std::nullopt;
        return StoredFile{false, row->workspace_id, row->file_id, row->server_file_id, row->hash, row->hash_algo};
    }
    auto row = db::load_share_file_by_file_id(*conn, identity.id);
    if (!row) return std::nullopt;
    return StoredFile{true, row->share_id, row->file_id, row->server_file_id, row->hash, row->hash_algo};
}

std::optional<bool> holds_stored_content(const StoredFile& row, const fs::path& path) {
    // Without a hash or its algorithm there is nothing to compare, which differs from false, a
    // real mismatch.
    if (row.hash.empty() || row.hash_algo.empty()) return std::nullopt;
    auto backing = cf::BackingPathOf(path.string());
    if (!backing) return std::nullopt;
    auto local = state::hash_local_file(*backing, row.hash_algo);
    if (!local) return std::nullopt;
    // Letter case is ignored, so "AB12" matches "ab12"; hashes of different length never match.
    return std::equal(local->begin(), local->end(), row.hash.begin(), row.hash.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace quilta::placeholders
