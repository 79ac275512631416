/*
 * Acts on links that reach the running program through a second instance's arguments or an
 * open-url event. A callback link becomes a detached task that finishes the sign-in and reports
 * the outcome as an event. A history link is turned into a route, the window is raised and the
 * front end is told to navigate. The last recorded link sits behind a mutex, apart from this
 * routing.
 */
#include "app/deep_link.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace quilta::app {
namespace {

const log::Logger logger("quilta_desktop_lib");

void emit_ignoring_failure(const Application& app, std::string_view event, const nlohmann::json& payload) {
    if (app.shell) app.shell->emit(event, payload);
}

void spawn_callback(const Application& app, std::string link) {
    // The coroutine takes the Application and the link by value, so the detached task owns its
    // copies once the caller's references are gone.
    rt::spawn_detached(app.executor, handle_oauth_callback_link(app, std::move(link)), "deep_link_oauth_callback");
}

std::mutex current_link_mutex;
std::optional<std::string> current_link;  // guarded by current_link_mutex

}  // namespace

void record_current_deep_link(std::string link) {
    std::lock_guard lock(current_link_mutex);
    current_link = std::move(link);
}

std::optional<std::string> current_deep_link() {
    std::lock_guard lock(current_link_mutex);
    return current_link;
}

void route_second_instance(const Application& app, const std::vector<std::string>& argv, const std::string& cwd) {
    if (auto link = facility_link_from_argv(argv)) {
        // Recorded before the event goes out, so a listener that asks for the current link in
        // response finds this one and not the previous one.
        record_current_deep_link(*link);
        emit_ignoring_failure(app, "deep-link://new-url", nlohmann::json::array({*link}));
    }
    handle_new_instance(app, argv, cwd);
}

void handle_new_instance(const Application& app, const std::vector<std::string>& argv, const std::string&) {
    // The replace handler turns invalid UTF-8 in an argument into U+FFFD; the default strict
    // handler would throw here, before the link is routed.
    logger.debug("New app instance opened with deep link event",
                 {{"argv", log::Raw{nlohmann::json(redact_argv_for_log(argv))
                                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}});
    auto picked = pick_instance_link(argv);
    switch (picked.kind) {
        case InstanceLink::Kind::Callback: spawn_callback(app, std::move(picked.link)); return;
        case InstanceLink::Kind::History: handle_history_deep_link(app, picked.link); return;
        case InstanceLink::Kind::None: break;
    }
    if (!app.shell) return;
    show_and_focus_main_window(*app.shell, [](std::string_view step, const std::string& error) {
        logger.error(step == "show" ? "Failed to show window" : "Failed to focus window", {{"error", error}});
    });
}

void handle_open_url_event(const Application& app, const std::vector<std::string>& links) {
    for (const auto& link : links) {
        auto url = parse_url(link);
        std::string text = url ? url->href() : link;
        // A copy: g++ 12 misreads the move of this string as an overflow under -Werror.
        if (text.starts_with(kCallbackPrefix)) spawn_callback(app, text);
        else if (text.starts_with(kHistoryPrefix)) handle_history_deep_link(app, text);
    }
}

rt::Task<void> handle_oauth_callback_link(Application app, std::string link) {
    logger.info("Handling OAuth callback from deep link");
    // This failure stands unless a sign-in service is present to overwrite it, so a missing
    // service ends in "auth-error" like a refused sign-in.
    VoidResult result = fail("Browser sign-in is not available in this build");
    if (app.services && app.services->finish_oauth_login) result = co_await app.services->finish_oauth_login(link);
    if (result) {
        logger.info("OAuth callback handled successfully");
        emit_ignoring_failure(app, "auth-complete", nullptr);
        if (app.shell) {
            ShellPort* shell = app.shell;
            // This task runs on the executor, so the window work is posted to the main thread; the
            // lambda copies the pointer because the coroutine's frame may be gone by then.
            shell->post_to_main([shell] { show_and_focus_main_window(*shell); });
        }
    } else {
        logger.error("OAuth callback failed", {{"error", result.error().message}});
        emit_ignoring_failure(app, "auth-error", result.error().message);
    }
}

void handle_history_deep_link(const Application& app, std::string_view link) {
    auto route = history_route_for(link);
    if (auto* problem = std::get_if<HistoryLinkProblem>(&route)) {
        if (problem->kind == HistoryLinkProblem::Kind::Unparsable)
            logger.warn("Failed to parse history deep link", {{"error", problem->error}, {"url", std::string(link)}});
        else
            logger.warn("history deep link missing local_id", {{"url", std::string(link)}});
        return;
    }
    if (app.shell) show_and_focus_main_window(*app.shell);
    const auto& path = std::get<HistoryRoute>(route).path;
    logger.info("Emitting navigate-to event for history deep link", {{"path", path}});
    emit_ignoring_failure(app, "navigate-to", path);
}

}  // namespace quilta::app
