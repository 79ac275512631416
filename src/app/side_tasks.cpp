/*
 * Watches for the machine waking from sleep, and gives the build's identity to the log. The
 * watcher sleeps in short steps and compares wall times; a step that took far too long makes it
 * post a page reload to the main thread.
 */
#include "app/side_tasks.hpp"

#include "base/log.hpp"

namespace quilta::app {
namespace {

const log::Logger logger("quilta_desktop_lib");

}  // namespace

#ifndef QUILTA_BUILD_STAMP
// Used when the build defines no stamp; seven digits keep the usual shape.
#define QUILTA_BUILD_STAMP "0000000"
#endif

std::string_view build_stamp() { return QUILTA_BUILD_STAMP; }

std::int64_t resume_gap_secs(std::chrono::system_clock::time_point previous, std::chrono::system_clock::time_point now) {
    // Gives 10, below the limit, so a clock set back never causes a reload.
    if (now < previous) return kResumePollInterval.count();
    // Fractions are cut off: 59.9 s gives 59 and is no gap, 60 s is one.
    return std::chrono::duration_cast<std::chrono::seconds>(now - previous).count();
}

bool is_resume_gap(std::int64_t gap_secs) { return gap_secs > kResumeGapLimitSecs; }

void reload_main_window_page(ShellPort& shell) {
    MainWindow* window = shell.get_main_window();
    if (!window) return;
    auto url = window->url();
    if (!url) {
        logger.warn("Could not read webview URL after resume", {{"error", url.error().message}});
        return;
    }
    if (auto navigated = window->navigate(*url); !navigated)
        logger.warn("Failed to reload webview after resume", {{"error", navigated.error().message}});
}

rt::Task<void> reload_webview_on_resume(Application app, rt::CancellationToken stop) {
    auto previous = app.clock->wall_now();
    while (co_await app.clock->sleep_for(kResumePollInterval, stop)) {
        auto now = app.clock->wall_now();
        auto gap = resume_gap_secs(previous, now);
        // Moved forward before the check, so one long sleep causes one reload.
        previous = now;
        if (!is_resume_gap(gap)) continue;
        logger.info("Detected resume from sleep/hibernate; reloading webview", {{"gap_secs", gap}});
        if (ShellPort* shell = app.shell) shell->post_to_main([shell] { reload_main_window_page(*shell); });
    }
}

void log_build_stamp(std::string_view version, std::string_view release_stage) {
    logger.info("Quilta Desktop build stamp", {{"version", version},
                                                {"commit", build_stamp()},
                                                {"channel", kReleaseChannel},
                                                {"release_stage", release_stage}});
}

}  // namespace quilta::app
