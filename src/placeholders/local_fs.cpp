#include "placeholders/local_fs.hpp"

#include <mutex>

#include <ctime>

#include <fmt/format.h>

#include "cloud_filter/placeholder_ops.hpp"
#include "platform/cloudfiles/cfapi.hpp"

namespace quilta::placeholders {

namespace fs = std::filesystem;

tl::expected<std::optional<struct stat>, std::string> stat_local(const fs::path& path) {
    auto backing = cf::BackingPathOf(path.string());
    if (!backing) return tl::unexpected(backing.error().text());
    struct stat st{};
    if (::lstat(backing->c_str(), &st) == 0) return st;
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::nullopt;
    return tl::unexpected(fmt::format("stat({}): {}", path.string(), std::strerror(e)));
}

fs::path conflicted_copy_path(const fs::path& path, rt::Clock::Wall now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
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

tl::expected<fs::path, AsideError> move_aside(const fs::path& path, rt::Clock::Wall now) {
    auto aside = conflicted_copy_path(path, now);
    auto moved = cf::MoveItemOwn(path.string(), aside.string());
    if (moved) {
        // The layer's own move reports nothing to the watch, and the sweep skips shares: the copy
        // is handed to local change detection here, so it uploads as the new file it now is.
        AsideDispatcher dispatch;
        {
            std::lock_guard lock(g_aside_mutex);
            dispatch = g_aside_dispatcher;
        }
        if (dispatch) dispatch(aside);
        return aside;
    }
    if (moved.error().code == cf::hr::kAlreadyExists)
        return tl::unexpected(AsideError{AsideFailure::NameTaken, fmt::format("{} is taken", aside.string())});
    return tl::unexpected(AsideError{AsideFailure::Failed, moved.error().text()});
}

}  // namespace quilta::placeholders
