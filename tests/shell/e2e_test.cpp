// The assembled program in a real window (run under Xvfb): the embedded page loads from the
// program's scheme and calls a command over the bridge; closing the window hides it and the
// program keeps running; quit_app, sent through the page's bridge, ends the loop with code 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_run.hpp"
#include "base/settings_store.hpp"
#include "platform/shell/shell.hpp"

namespace quilta {
namespace {

struct Observed {
    std::vector<std::pair<std::string, bool>> calls;
    bool visible_before_close = false;
    bool hidden_after_close = false;
    bool screenshot = false;
    bool quit_sent = false;
    int icon_width = 0;
    std::optional<nlohmann::json> store_value;
};

void save_screenshot(shell::Shell& s, Observed& seen) {
    auto* view = WEBKIT_WEB_VIEW(s.web_view());
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* seen = static_cast<Observed*>(data);
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface) {
                seen->screenshot = cairo_surface_write_to_png(surface, QUILTA_SCREENSHOT_PATH) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
        },
        &seen);
}

TEST(EndToEnd, PageCallsTheProgramCloseHidesQuitExitsZero) {
    auto home = std::filesystem::temp_directory_path() / ("quilta-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    // The single-instance lock lives here: a run elsewhere on the machine is not this one's first instance.
    std::filesystem::create_directories(home / "run");
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);

    Observed seen;
    app::RunHooks hooks;
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher&) {
        // A guard against a page that never calls: end the loop with a code the test rejects.
        g_timeout_add_seconds(90, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &s);
        s.set_call_observer([&seen, &s](const std::string& key, bool admitted) {
            seen.calls.emplace_back(key, admitted);
            // The page's next call comes after the close was handled: the program still runs.
            if (key == "plugin:window|set_theme") seen.hidden_after_close = !s.main_window_visible();
            if (key == "quit_app") {
                auto store = base::open_settings_store();
                if (store) seen.store_value = (*store)->get("sidebar-open");
            }
            // The front end's first call: the page asks whether anyone is signed in.
            if (key == "get_login_state" && !seen.quit_sent) {
                seen.quit_sent = true;
                save_screenshot(s, seen);
                seen.visible_before_close = s.main_window_visible();
                if (auto* icon = gtk_window_get_icon(GTK_WINDOW(s.main_window_widget()))) seen.icon_width = gdk_pixbuf_get_width(icon);
                s.request_close();  // delivered as a delete event on a later turn of the loop
                // Through the page's own bridge: a plugin command outside the tables, an attempt to
                // navigate the window to another origin, then quit. Were the navigation let through,
                // the page would be gone and quit would never come (or be refused for its origin).
                s.evaluate_script(
                    "const post = (id, cmd, args) => window.webkit.messageHandlers.quilta.postMessage({id, cmd, args});"
                    "post(900001, 'plugin:window|set_theme', {});"
                    // The page's store handle reaches the program's own store object.
                    // Quit follows the store's answer, not a timer, so a slow machine still sees the write.
                    "const reply = window.__quiltaIpc.reply;"
                    "window.__quiltaIpc.reply = (id, ok, v) => {"
                    "  if (id === 900003 && ok) return post(900004, 'plugin:store|set', {rid: v, key: 'sidebar-open', value: 42});"
                    "  if (id === 900003 || id === 900004) return post(900002, 'quit_app', {});"
                    "  return reply(id, ok, v);"
                    "};"
                    "post(900003, 'plugin:store|load', {path: 'settings.json'});"
                    "window.location.assign('https://elsewhere.invalid/');");
            }
        });
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    int code = app::run_application(1, argv, hooks);

    EXPECT_EQ(code, 0);
    std::set<std::pair<std::string, bool>> calls(seen.calls.begin(), seen.calls.end());
    EXPECT_TRUE(calls.count({"get_login_state", true}));
    EXPECT_TRUE(calls.count({"plugin:window|set_theme", false}));
    EXPECT_TRUE(calls.count({"quit_app", true}));
    EXPECT_TRUE(seen.visible_before_close);
    EXPECT_TRUE(seen.hidden_after_close);
    EXPECT_TRUE(seen.screenshot);
    EXPECT_EQ(seen.icon_width, 32);  // the product icon
    // The tray shows the same 32-pixel icon, by name from the user's icon theme.
    const auto tray_icon = home / ".local/share/icons/hicolor/32x32/apps/com.quilta.desk-main-tray.png";
    GdkPixbuf* tray = gdk_pixbuf_new_from_file(tray_icon.c_str(), nullptr);
    ASSERT_TRUE(tray) << tray_icon;
    EXPECT_EQ(gdk_pixbuf_get_width(tray), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(tray), 32);
    g_object_unref(tray);
    EXPECT_EQ(seen.store_value, std::optional<nlohmann::json>(42));
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quilta
