/*
 * Registers the tray icon with the platform and answers its events on the running program. Menu
 * clicks come in by item id and icon clicks as events; the Show item and a left click both end in
 * the same show-and-focus step. Quit first takes down what the login holds and then asks the shell
 * to exit.
 */
#include "app/tray_handlers.hpp"

#include "base/log.hpp"
#include "context/app_identity.hpp"
#include "state/app_state.hpp"

namespace quilta::app {
namespace {

const log::Logger logger("quilta_desktop_lib");

// The failing step's name picks the message, so each caller passes its own pair of texts; without
// a shell nothing happens.
void show_logging(const Application& app, std::string_view show_error, std::string_view focus_error) {
    if (!app.shell) return;
    show_and_focus_main_window(*app.shell, [&](std::string_view step, const std::string& error) {
        logger.error(step == "show" ? show_error : focus_error, {{"error", error}});
    });
}

// The order matters: the provider is released before its sync root is unregistered, and the exit
// comes last. A failed step is logged at most, so it cannot keep the program from quitting.
void quit_from_tray(const Application& app) {
    logger.info("Tray menu: Quit clicked, shutting down");
    if (app.state) {
        if (auto provider = app.state->take_provider()) {
            provider.reset();  // releasing the handle disconnects the provider
            logger.info("quit: cloud filter provider disconnected");
        }
        if (auto session = app.state->get_auth_session()) {
            // Starts as a failure, so a build without the service reaches the same warning as a
            // call that failed.
            VoidResult unregistered = fail("Sync root registration is not available in this build");
            if (app.services && app.services->unregister_sync_root)
                unregistered = app.services->unregister_sync_root(session->user_id, session->user_email);
            if (!unregistered) logger.warn("quit: failed to unregister sync root", {{"error", unregistered.error().message}});
        }
        app.state->cancel_all_timers();
    }
    if (app.shell) app.shell->exit(0);
}

}  // namespace

std::vector<TrayMenuEntry> tray_menu_entries() {
    return {{std::string(kTrayShowId), "Show"}, {}, {std::string(kTrayQuitId), "Quit"}};
}

VoidResult build_tray(const Application& app, TrayPlatform& platform) {
    auto icon = platform.default_window_icon();
    if (!icon) {
        logger.error("The shell returned no default window icon; the tray icon will not be visible");
        return fail("missing default window icon for tray");
    }
    logger.info("Loaded default window icon for tray", {{"width", icon->width}, {"height", icon->height}});
    // Both handlers keep a copy of `app` as it is now, so `app.state` must already be filled in; a
    // later assignment to the caller's object would not reach them.
    TraySpec spec{std::string(kTrayId), std::string(context::kProductName), tray_menu_entries(),
                  [app](std::string_view id) { handle_tray_menu_event(app, id); },
                  [app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); }};
    if (auto registered = platform.register_tray(spec); !registered) {
        logger.error("Failed to register tray icon", {{"error", registered.error().message}});
        return registered;
    }
    logger.info("Tray icon registered", {{"id", std::string(kTrayId)}});
    // Set only once the icon is registered. The function refers to `platform` without owning it,
    // so `platform` must outlive its use.
    if (app.services) app.services->show_tray_status = [&platform](const std::string& text) { platform.set_status(text); };
    return {};
}

void handle_tray_menu_event(const Application& app, std::string_view item_id) {
    if (item_id == kTrayShowId) {
        logger.debug("Tray menu: Show clicked");
        show_logging(app, "Failed to show window from tray", "Failed to focus window from tray");
    } else if (item_id == kTrayQuitId) {
        quit_from_tray(app);
    } else {
        logger.debug("Unhandled tray menu item", {{"menu_id", std::string(item_id)}});
    }
}

void handle_tray_icon_event(const Application& app, const TrayIconEvent& event) {
    // Only the release of the left button counts, so the press and release of one click show the
    // window once.
    if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
        event.state != TrayIconEvent::ButtonState::Up)
        return;
    logger.debug("Tray icon: Left click");
    show_logging(app, "Failed to show window from tray click", "Failed to focus window from tray click");
}

}  // namespace quilta::app
