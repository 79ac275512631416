// Driving the program's own window from a test: a stand-in browser registered for the HOME,
// a probe through which the page reports its path and text, scripts that press and fill its
// controls, and WebKit screenshots. The including test defines QUILTA_DESKTOP_PATH (the built
// program) and QUILTA_SCREENS_DIR.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/app_run.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/shell.hpp"
#include "quilta/api/context.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_oauth.hpp"

namespace quilta::testing {

namespace e2e_fs = std::filesystem;
using namespace std::chrono_literals;

inline void write_file(const e2e_fs::path& path, const std::string& text) {
    e2e_fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

inline std::string read_file(const e2e_fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Registers the stand-in browser as the HOME's handler of http addresses. With the file
// "browser-writes-only" present it only writes the callback link to "callback-link".
inline void install_stand_in_browser(const e2e_fs::path& home) {
    const auto script = home / "stand-in-browser";
    write_file(script, "#!/bin/sh\n"
                       "link=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                       "if [ -e \"$HOME/browser-writes-only\" ]; then printf '%s' \"$link\" > \"$HOME/callback-link\"; exit 0; fi\n"
                       "exec '" QUILTA_DESKTOP_PATH "' \"$link\"\n");
    e2e_fs::permissions(script, e2e_fs::perms::owner_all);
    write_file(home / ".local/share/applications/stand-in-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n");
    write_file(home / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n");
    // xdg-open's own lookup through the mime database, not a desktop's opener or $BROWSER.
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "BROWSER"})
        unsetenv(v);
}

// What the page last reported of itself through the bridge.
struct PageProbe {
    std::mutex mutex;
    std::string path, text;
    std::optional<std::string> measured;  // the last answer of a measuring script
    void update(const nlohmann::json& args) {
        std::lock_guard lock(mutex);
        path = args.value("path", "");
        text = args.value("text", "");
    }
    void measure(const nlohmann::json& args) {
        std::lock_guard lock(mutex);
        measured = args.value("result", "");
    }
    std::optional<std::string> take_measured() {
        std::lock_guard lock(mutex);
        return std::exchange(measured, std::nullopt);
    }
    std::string describe() {
        std::lock_guard lock(mutex);
        return "the page at \"" + path + "\" shows: " + text.substr(0, 400);
    }
    bool shows(const std::string& want_path, const std::vector<std::string>& texts) {
        std::lock_guard lock(mutex);
        if (path != want_path) return false;
        for (const auto& t : texts)
            if (text.find(t) == std::string::npos) return false;
        return true;
    }
};

inline constexpr const char* kProbeScript =
    "window.webkit.messageHandlers.quilta.postMessage({id: 0, cmd: 'e2e_probe',"
    " args: {path: location.pathname, text: document.body ? document.body.innerText : ''}});";

// The boxes of the page that need sideways scrolling to be read ("none" when there are none):
// what runs past the window's edge.
inline constexpr const char* kSidewaysScript =
    "(() => { const wide = [document.documentElement, ...document.querySelectorAll('body *')].filter((e) => {"
    " const s = getComputedStyle(e); const scrolls = e === document.documentElement || s.overflowX === 'auto' ||"
    " s.overflowX === 'scroll'; return scrolls && e.scrollWidth > e.clientWidth + 1; })"
    ".map((e) => `${e.tagName.toLowerCase()} ${e.scrollWidth} > ${e.clientWidth}`);"
    " window.webkit.messageHandlers.quilta.postMessage({id: 0, cmd: 'e2e_measure',"
    " args: {result: `${innerWidth} px wide: ${wide.join('; ') || 'none'}`}}); })();";

inline std::string click_script(const std::string& text) {
    return "(() => { const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
           nlohmann::json(text).dump() + "); if (b) b.click(); })();";
}

// Clicks the first element matching `selector` whose text begins with `text` (any when empty).
inline std::string click_selector_script(const std::string& selector, const std::string& text = "") {
    return "(() => { const e = [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
           ")].find((e) => e.textContent.trim().startsWith(" + nlohmann::json(text).dump() + ")); if (e) e.click(); })();";
}

// Loads `path` afresh, as a reload after a resume does.
inline std::string navigate_script(const std::string& path) {
    return "location.assign(" + nlohmann::json(path).dump() + ");";
}

inline std::string fill_script(const std::string& placeholder, const std::string& value) {
    return "(() => { const i = document.querySelector('input[placeholder=" + nlohmann::json(placeholder).dump() +
           "]'); if (i) { i.value = " + nlohmann::json(value).dump() +
           "; i.dispatchEvent(new Event('input', {bubbles: true})); } })();";
}

inline WebKitWebView* find_web_view() {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

// Drives the window from a thread of its own while the loop runs on the main thread.
class WindowDriver {
public:
    WindowDriver(shell::Shell& shell, PageProbe& probe) : shell_(shell), probe_(probe) {}

    // The script may run after the driver is gone (a last click before returning): it holds
    // the shell, which lives as long as the loop.
    void run_script(std::string script) {
        shell::post_to_main([shell = &shell_, script = std::move(script)] { shell->evaluate_script(script); });
    }

    // Asks the page about itself until it shows `texts` at `path` (bounded, real time: `tries`
    // looks 100 ms apart).
    bool wait_for_page(const std::string& path, const std::vector<std::string>& texts, int tries = 600) {
        for (int i = 0; i < tries; ++i) {
            run_script(kProbeScript);
            std::this_thread::sleep_for(100ms);
            if (probe_.shows(path, texts)) return true;
        }
        if (tries == 600) std::cerr << "Waited in vain for " << path << "; " << probe_.describe() << std::endl;
        return false;
    }

    void screenshot(const std::string& name) {
        // Shared with the snapshot's callback, which may finish after this gives up waiting.
        auto done = std::make_shared<std::atomic<bool>>(false);
        struct Shot {
            std::string path;
            std::shared_ptr<std::atomic<bool>> done;
        };
        shell::post_to_main([done, path = std::string(QUILTA_SCREENS_DIR) + "/webkit-" + name + ".png"] {
            auto* view = find_web_view();
            if (!view) {
                *done = true;
                return;
            }
            e2e_fs::create_directories(QUILTA_SCREENS_DIR);
            webkit_web_view_get_snapshot(
                view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* shot = static_cast<Shot*>(data);
                    if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                        cairo_surface_write_to_png(surface, shot->path.c_str());
                        cairo_surface_destroy(surface);
                    }
                    *shot->done = true;
                    delete shot;
                },
                new Shot{path, done});
        });
        for (int i = 0; i < 300 && !*done; ++i) std::this_thread::sleep_for(20ms);
    }

    // The page's text as the last probe read it.
    std::string page_text() {
        std::lock_guard lock(probe_.mutex);
        return probe_.text;
    }

    // Runs a script that answers through "e2e_measure"; its answer, or "" when none came.
    std::string measure(const std::string& script) {
        probe_.take_measured();
        run_script(script);
        for (int i = 0; i < 300; ++i) {
            if (auto answer = probe_.take_measured()) return *answer;
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }

    // Gives the window another size (the page lays itself out anew).
    void resize(int width, int height) {
        shell::post_to_main([width, height] {
            if (auto* view = find_web_view())
                gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), width, height);
        });
    }

    shell::Shell& shell() { return shell_; }

private:
    shell::Shell& shell_;
    PageProbe& probe_;
};

// Signs in from the login page through the stand-in browser; true once the dashboard shows it.
inline bool sign_in_through_browser(WindowDriver& window, const std::string& email) {
    if (!window.wait_for_page("/login", {"Sign in to Quilta", "Sign-In"})) return false;
    window.run_script(click_script("Sign-In"));
    return window.wait_for_page("/dashboard", {"Logged in", email});
}

// Answers the page's probe calls and hands every other call to the program's dispatcher.
inline void install_probe(shell::Shell& shell, ipc::Dispatcher& dispatcher, PageProbe& probe) {
    shell.set_invoke_handler([&dispatcher, &probe](ipc::IpcCall& call) {
        if (call.command == "e2e_measure") {
            probe.measure(call.args);
            call.reply.resolve(nullptr);
            return true;
        }
        if (call.command != "e2e_probe") return dispatcher.dispatch(call);
        probe.update(call.args);
        call.reply.resolve(nullptr);
        return true;
    });
}

// Polls `done` (bounded, real time) while the program's loop runs on the main thread.
inline bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// One run of the program in its window: a temporary HOME with the stand-in browser, the service
// faked on loopback with its sign-in page, and the page's probe. `drive` runs on a thread of its
// own once start-up is done; a guard ends a hung run with code 3.
class WindowRun {
public:
    explicit WindowRun(const std::string& prefix) : home(make_temp_home(prefix)) {
        install_stand_in_browser(home);
        account = fake::install_account_handlers(service);
        fake::install_oauth_pages(service);
        use_fake_service(service);
        email = service.with_account([](fake::FakeAccount& a) { return a.email; });
    }
    ~WindowRun() {
        api::install_api_context(nullptr);
        e2e_fs::remove_all(home);
    }

    int run(const std::function<void(WindowDriver&, const app::Application&)>& drive) {
        PageProbe probe;
        shell::Shell* window_shell = nullptr;
        std::optional<app::Application> started_app;
        std::thread driver;
        app::RunHooks hooks;
        hooks.ready = [&](shell::Shell& s, ipc::Dispatcher& dispatcher) {
            window_shell = &s;
            install_probe(s, dispatcher, probe);
        };
        hooks.started = [&](const app::Application& started, ipc::ManagedState&) {
            started_app = started;
            g_timeout_add_seconds(240, +[](gpointer data) -> gboolean {
                static_cast<shell::Shell*>(data)->exit(3);
                return G_SOURCE_REMOVE;
            }, window_shell);
            driver = std::thread([&] {
                WindowDriver window(*window_shell, probe);
                drive(window, *started_app);
            });
        };
        char arg0[] = "quilta_desktop";
        char* argv[] = {arg0, nullptr};
        int code = app::run_application(1, argv, hooks);
        if (driver.joinable()) driver.join();
        return code;
    }

    e2e_fs::path home;
    fake::FakeService service;
    std::shared_ptr<fake::AccountEndpoints> account;
    std::string email;
};

}  // namespace quilta::testing
