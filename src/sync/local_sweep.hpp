// The safety net behind the directory watcher: once per full cycle the sync root is walked and
// every local item that is neither a placeholder nor known to the database, inside a container
// whose rows can be trusted, is handed to the watcher's own create handlers. It never deletes,
// renames or moves anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "local/sweep_hooks.hpp"
#include "runtime/runtime.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::sync {

using local::LocalSweepHooks;
using local::SweepCreate;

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
