// The shell's own background work: the resume watcher (reloads the page after the machine slept)
// and the hourly build-stamp line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "runtime/sync.hpp"

namespace quilta::app {

// Compiled-in build identity: the short commit identifier (seven lower-case hex digits).
std::string_view build_stamp();
inline constexpr std::string_view kReleaseChannel = "stable";
inline constexpr std::string_view kReleaseStage = "production";

inline constexpr std::chrono::seconds kResumePollInterval{10};
// A wake-up later than this after the previous one (10 s expected) means the process was stopped.
inline constexpr std::int64_t kResumeGapLimitSecs = 59;

// Whole seconds from `previous` to `now`; a clock that went backwards counts as the poll interval.
std::int64_t resume_gap_secs(std::chrono::system_clock::time_point previous, std::chrono::system_clock::time_point now);
bool is_resume_gap(std::int64_t gap_secs);

// Runs until `stop` is cancelled (in the program: for the life of the process). Sleeps on the
// application's clock and compares its wall time.
rt::Task<void> reload_webview_on_resume(Application app, rt::CancellationToken stop = {});

// Reloads the page the main window shows now. Main thread only.
void reload_main_window_page(ShellPort& shell);

// The hourly line with the captured version and release stage.
void log_build_stamp(std::string_view version, std::string_view release_stage);

}  // namespace quilta::app
