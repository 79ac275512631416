// Logging set-up: the daily JSON files and the console behind one reloadable level filter, the
// saved level and retention preferences, the retention sweep, and the bodies of the six logging
// commands (get/set level, get/set retention, retention options, log directory).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::log::detail {
class FilterSlot;
}

namespace quilta::base {

// The handle through which the level filter is replaced; shared, held by AppState.
class LogReloadHandle {
public:
    explicit LogReloadHandle(std::weak_ptr<log::detail::FilterSlot> slot) : slot_(std::move(slot)) {}

    // Replaces the whole filter with the program's directive at `level` (lower case, valid).
    // "Failed to reload log filter" when the filter is gone.
    VoidResult reload(std::string_view level);

private:
    std::shared_mutex mutex_;  // exclusive while reloading, so two changes never interleave
    std::weak_ptr<log::detail::FilterSlot> slot_;
};

// Sets up the pipeline once per process; later calls return the same handle (and say so on
// standard error). Errors: "Failed to create log directory: {}",
// "Failed to create rolling file appender in {}", "Failed to initialize logging subscriber".
Result<std::shared_ptr<LogReloadHandle>> init_logging(const std::filesystem::path& log_dir);

// For a run without logging: its filter is attached to nothing, so every reload fails.
std::shared_ptr<LogReloadHandle> detached_log_reload_handle();

// Where start-up logs when the log directory cannot be resolved: <temp>/quilta-logs.
std::filesystem::path fallback_log_directory();

// Writes the lines still queued for the file, waiting at most `bound`, so an orderly quit keeps its
// last lines. `init_logging` registers it (default bound) to run at exit(); call it directly before
// an exit that skips exit handlers. True when everything was written (or nothing was set up).
bool flush_logging(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// "trace".."error" in any letter case -> applies quilta_desktop=<level>, logs "Log level changed".
// Errors: "Invalid log level: {}", "Failed to reload log filter".
VoidResult apply_log_level(LogReloadHandle& handle, std::string_view level);

struct LogLevelPreference {
    std::string level;  // as the user entered it
};

// The saved `log_level`; errors "Failed to open store" / "Failed to parse log level".
Result<std::optional<LogLevelPreference>> read_log_level_preference();

// The saved retention in days (3, 7, 14 or 30); 3 on any problem.
std::uint32_t read_log_retention_days();

// Deletes regular "*.log" files in `log_dir` last modified more than `retention_days` days before
// `now` (future-dated files stay). Stops at the first failure.
VoidResult delete_old_log_files(const std::filesystem::path& log_dir, std::uint32_t retention_days);
VoidResult delete_old_log_files(const std::filesystem::path& log_dir, std::uint32_t retention_days,
                                std::chrono::system_clock::time_point now);

// The commands' bodies; an error's text is what the front end is given.
Result<std::string> get_log_level();
VoidResult set_log_level(LogReloadHandle& handle, std::string_view level);
std::uint32_t get_log_retention_days();
std::vector<std::uint32_t> get_log_retention_days_options();
VoidResult set_log_retention_days(std::uint32_t days);
Result<std::string> get_log_directory();

}  // namespace quilta::base
