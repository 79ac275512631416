// The safety net behind the directory watcher: once per full cycle the sync root is walked and
// every local item that is neither a placeholder nor known to the database, inside a container
// whose rows can be trusted, is handed to the watcher's own create handlers. It never deletes,
// renames or moves anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::sync {

// What the watcher's side lends the sweep (the watcher's library sits above this one).
enum class SweepCreate { Handled, Deferred };
struct LocalSweepHooks {
    std::function<bool(const std::filesystem::path&)> is_syncable_local_name;
    // Unreadable state counts as a placeholder.
    std::function<bool(const std::filesystem::path&)> is_already_placeholder;
    // The lock the watcher's dispatch takes for the same path.
    std::function<std::shared_ptr<rt::AsyncMutex>(const std::filesystem::path&)> local_path_lock;
    // Blocking; run on the blocking pool. An error is the handler's text.
    std::function<tl::expected<SweepCreate, std::string>(const std::filesystem::path&)> on_create_directory;
    std::function<tl::expected<SweepCreate, std::string>(const std::filesystem::path&)> on_create_file;
};

struct LocalSweepCounts {
    std::uint64_t dispatched = 0;
    std::uint64_t skipped_busy = 0;
    std::uint64_t skipped_not_ready = 0;
    bool operator==(const LocalSweepCounts&) const = default;
};

// Directories below this depth under the root are not listed (the root is depth 0).
inline constexpr std::size_t kSweepMaxDepth = 64;

// True when `last_write` lies at least 60 s before `now`; a time in the future is not settled.
bool is_older_than_60s(std::chrono::system_clock::time_point last_write, std::chrono::system_clock::time_point now);

// One walk of the default sync root; every failure inside is logged and absorbed. The counts are
// the summary's.
rt::Task<LocalSweepCounts> run_local_sweep(state::AppState& app, LocalSweepHooks hooks);

}  // namespace quilta::sync
