// Applying a batch of placeholder operations to the sync root: adds first (adds.hpp), then
// renames, updates (a file refreshed by delete and recreate; one holding local work is kept and
// the service's version saved beside it) and deletes, each failure handed to the deferred queue. The commit's own changes go through the layer's own-work calls, so none of
// them comes back as a delete or rename notification.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cloud_filter/identity.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "runtime/clock.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::placeholders {

using cloud_filter::PlaceholderOp;

// Whether `path` lies at or below `root`, compared component by component, with no "." or ".."
// component.
bool path_under_sync_root(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether every path of `op` lies under `root` (Add's parent may be the root itself, the other
// paths may not); logs the refusal.
bool op_within_sync_root(const PlaceholderOp& op, const std::filesystem::path& root);

// The identifiers whose placeholder a commit removed in order to recreate it, by when.
inline constexpr std::chrono::seconds kSelfRefreshFreshFor{5};
class SelfRefreshMarks {
public:
    // Prunes the marks kSelfRefreshFreshFor old or older, then marks `identifier`.
    void record(const std::string& identifier, rt::Clock::Mono now);
    // Removes the mark; true when it was fresh (or lies ahead of `now`).
    bool take(std::string_view identifier, rt::Clock::Mono now);
    std::size_t size();

private:
    cloud_filter::PoisonLock<std::map<std::string, rt::Clock::Mono, std::less<>>> marks_{
        "self-refresh marks mutex poisoned"};
};
SelfRefreshMarks& self_refresh_marks();
bool take_self_refresh(std::string_view identifier, rt::Clock::Mono now);

// Fetches the service's current content of a file whole; the local copy it made (which the
// commit only reads), or why it could not. The default fetches through the provider's download
// cache. Returns the one it replaces.
using ServiceContentFetcher = std::function<tl::expected<std::filesystem::path, std::string>(
    state::AppState&, const cloud_filter::PlaceholderIdentity&)>;
ServiceContentFetcher set_service_content_fetcher(ServiceContentFetcher fetcher);

// Applies the ready deferred operations and then `ops`; reports nothing to the caller. Blocking:
// run it on the blocking pool.
void commit_diff(state::AppState& app, std::vector<PlaceholderOp> ops);

}  // namespace quilta::placeholders
