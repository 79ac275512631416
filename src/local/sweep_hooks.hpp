// What the watcher lends the sync cycle's local sweep: its name filter, its placeholder test, its
// path locks and its create handlers. A record of functions, so the sweep runs on fakes in tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "runtime/sync.hpp"

namespace quilta::local {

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
    // A file placeholder whose bytes the service lacks and that nothing will send any more (its
    // upload stopped by a delete that was not its own); the second takes it in again as a new
    // file, blocking, as the create handlers. Either may be empty.
    std::function<bool(const std::filesystem::path&)> is_unsent_placeholder_file;
    std::function<tl::expected<SweepCreate, std::string>(const std::filesystem::path&)> take_in_unsent_file;
};

}  // namespace quilta::local
