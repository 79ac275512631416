// From what programs did under the sync root to stored items: the event consumer with its 200 ms
// quiet period per path, the dispatch that looks at the item on disk and calls its handler, the
// retry of creates whose parent is not a placeholder yet, and the completion receiver that marks
// an item in sync once the service has it. All work on one path runs under that path's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_filter/provider_state.hpp"
#include "cloud_filter/watcher.hpp"
#include "db/connection.hpp"
#include "local/sweep_hooks.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

namespace quilta::local {

inline constexpr std::size_t kDebounceLimit = 10'000;
inline constexpr std::uint32_t kMaxCreateDispatches = 60;

// ---- path locks and the name filter

std::shared_ptr<rt::AsyncMutex> path_lock(const std::filesystem::path& path);
// Drops every lock nobody but the map holds.
void prune_path_locks();
std::size_t path_lock_count();
bool is_syncable_path(const std::filesystem::path& path);
// True when no create is to be made: a placeholder already, or its state unreadable.
bool is_already_handled(const std::filesystem::path& path);

// ---- timing

struct WatcherTiming {
    rt::Clock::Duration quiet = std::chrono::milliseconds(200);
    rt::Clock::Duration retry = std::chrono::milliseconds(250);
    std::shared_ptr<rt::Clock> clock;  // none: the application's
    // Real time the consumer lets pass after taking events before it waits again, so the rest of
    // a burst queues up without a wake per event on the mount's request threads. Zero where a
    // manual clock drives the waits: a test's settle then sees each event taken.
    rt::Clock::Duration gather = std::chrono::milliseconds(1);
};
// Tests drive the watcher's waits on a ManualClock.
void set_watcher_timing(WatcherTiming timing);
WatcherTiming watcher_timing();

// ---- the pipeline

// Looks at `path` now and creates, modifies or drops it. `abort` ends it at its next wait (the
// timer, the lock, the metadata read, a rescan listing); a started handler always runs to its end.
rt::Task<void> dispatch_watcher_event(cloud_filter::ProviderApp app, std::filesystem::path path, std::uint32_t attempt,
                                      rt::CancellationToken abort = {});
// A folder placeholder moved to `path`: the plain items below it (their own dispatch looked for
// them at the old path) are taken in; what is no folder placeholder there is dispatched instead.
rt::Task<void> rescan_moved_directory(cloud_filter::ProviderApp app, std::filesystem::path path,
                                      rt::CancellationToken abort = {});
// Starts a detached dispatch of `path` (attempt 0) for code outside the watcher.
void spawn_dispatch(const cloud_filter::ProviderApp& app, std::filesystem::path path);

void defer_create(cloud_filter::ProviderApp app, std::filesystem::path path, std::uint32_t attempt);

rt::Task<void> run_watcher_consumer(cloud_filter::ProviderApp app, rt::CancellationToken cancel,
                                    cloud_filter::EventReceiver events);

void handle_placeholder_completion(const cloud_filter::ProviderApp& app, const cloud_filter::PlaceholderCompletion& c);
rt::Task<void> run_completion_receiver(cloud_filter::ProviderApp app, cloud_filter::CompletionReceiver completions,
                                       rt::CancellationToken cancel);

// The path components of a stored item, leaf first, appended to `out`; the error text otherwise.
tl::expected<void, std::string> collect_workspace_path_components(db::DbConnection& conn, std::string_view workspace_id,
                                                                  std::string_view start_id,
                                                                  std::vector<std::string>& out);
tl::expected<void, std::string> collect_share_path_components(db::DbConnection& conn, std::string_view share_id,
                                                              std::string_view start_id, std::vector<std::string>& out);

// The name filter, placeholder check, path locks and create handlers the cycle's local sweep uses.
LocalSweepHooks sweep_hooks(cloud_filter::ProviderApp app);

// What connect_provider runs the watch with.
std::shared_ptr<const cloud_filter::WatcherPipeline> watcher_pipeline();

}  // namespace quilta::local
