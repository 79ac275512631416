// The real sign-in in the program's own window under Xvfb, with a temporary HOME and the service
// faked on loopback. The HOME's default http handler is a stand-in browser (a desktop entry over a
// script): it fetches the sign-in page without following its redirect and starts the built
// program with the callback link, as a browser handing the link to the system would. Pressing
// "Sign-In" on the login page therefore ends on the dashboard; after Logout, a second sign-in
// whose browser only writes the link down is completed by pasting it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_run.hpp"
#include "app/tray_handlers.hpp"
#include "platform/shell/shell.hpp"
#include "quilta/api/context.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_oauth.hpp"

namespace quilta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Registers the stand-in browser as the HOME's handler of http addresses. With the file
// "browser-writes-only" present it only writes the callback link to "callback-link".
void install_stand_in_browser(const fs::path& home) {
    const auto script = home / "stand-in-browser";
    write_file(script, "#!/bin/sh\n"
                       "link=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                       "if [ -e \"$HOME/browser-writes-only\" ]; then printf '%s' \"$link\" > \"$HOME/callback-link\"; exit 0; fi\n"
                       "exec '" QUILTA_DESKTOP_PATH "' \"$link\"\n");
    fs::permissions(script, fs::perms::owner_all);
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
    void update(const nlohmann::json& args) {
        std::lock_guard lock(mutex);
        path = args.value("path", "");
        text = args.value("text", "");
    }
    bool shows(const std::string& want_path, const std::vector<std::string>& texts) {
        std::lock_guard lock(mutex);
        if (path != want_path) return false;
        for (const auto& t : texts)
            if (text.find(t) == std::string::npos) return false;
        return true;
    }
};

constexpr const char* kProbeScript =
    "window.webkit.messageHandlers.quilta.postMessage({id: 0, cmd: 'e2e_probe',"
    " args: {path: location.pathname, text: document.body ? document.body.innerText : ''}});";

std::string click_script(const std::string& text) {
    return "(() => { const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
           nlohmann::json(text).dump() + "); if (b) b.click(); })();";
}

std::string fill_script(const std::string& placeholder, const std::string& value) {
    return "(() => { const i = document.querySelector('input[placeholder=" + nlohmann::json(placeholder).dump() +
           "]'); if (i) { i.value = " + nlohmann::json(value).dump() +
           "; i.dispatchEvent(new Event('input', {bubbles: true})); } })();";
}

WebKitWebView* find_web_view() {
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

    void run_script(std::string script) {
        shell::post_to_main([this, script = std::move(script)] { shell_.evaluate_script(script); });
    }

    // Asks the page about itself until it shows `texts` at `path` (bounded, real time).
    bool wait_for_page(const std::string& path, const std::vector<std::string>& texts) {
        for (int i = 0; i < 600; ++i) {
            run_script(kProbeScript);
            std::this_thread::sleep_for(100ms);
            if (probe_.shows(path, texts)) return true;
        }
        return false;
    }

    void screenshot(const std::string& name) {
        std::atomic<bool> done{false};
        struct Shot {
            std::string path;
            std::atomic<bool>* done;
        };
        shell::post_to_main([&] {
            auto* view = find_web_view();
            if (!view) {
                done = true;
                return;
            }
            fs::create_directories(QUILTA_SCREENS_DIR);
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
                new Shot{std::string(QUILTA_SCREENS_DIR) + "/webkit-" + name + ".png", &done});
        });
        for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(20ms);
    }

private:
    shell::Shell& shell_;
    PageProbe& probe_;
};

TEST(SignIn, ThroughTheBrowserAndByPastingTheLinkInTheWindow) {
    auto home = testing::make_temp_home("quilta-sign-in-e2e-");
    install_stand_in_browser(home);

    fake::FakeService service;
    auto account = fake::install_account_handlers(service);
    fake::install_oauth_pages(service);
    testing::use_fake_service(service);
    const auto email = service.with_account([](fake::FakeAccount& a) { return a.email; });

    PageProbe probe;
    shell::Shell* window_shell = nullptr;
    std::optional<app::Application> app;
    std::thread driver_thread;
    struct Steps {
        bool login_page = false, signed_in_by_browser = false, logged_out = false, waiting = false,
             link_written = false, signed_in_by_paste = false;
        std::string link;
    } steps;

    app::RunHooks hooks;
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher& dispatcher) {
        window_shell = &s;
        s.set_invoke_handler([&dispatcher, &probe](ipc::IpcCall& call) {
            if (call.command != "e2e_probe") return dispatcher.dispatch(call);
            probe.update(call.args);
            call.reply.resolve(nullptr);
            return true;
        });
    };
    hooks.started = [&](const app::Application& started, ipc::ManagedState&) {
        app = started;
        g_timeout_add_seconds(240, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, window_shell);
        driver_thread = std::thread([&] {
            WindowDriver window(*window_shell, probe);
            auto quit = [&] { shell::post_to_main([&] { app::handle_tray_menu_event(*app, "quit"); }); };
            if (!(steps.login_page = window.wait_for_page("/login", {"Sign in to Quilta", "Sign-In"}))) return quit();
            window.screenshot("login");
            window.run_script(click_script("Sign-In"));
            steps.signed_in_by_browser = window.wait_for_page("/dashboard", {"Logged in", email});
            if (!steps.signed_in_by_browser) return quit();
            window.screenshot("dashboard");

            window.run_script(click_script("Logout"));
            if (!(steps.logged_out = window.wait_for_page("/login", {"Sign-In"}))) return quit();
            write_file(home / "browser-writes-only", "");
            window.run_script(click_script("Sign-In"));
            if (!(steps.waiting = window.wait_for_page("/login", {"Waiting for browser authentication..."}))) return quit();
            for (int i = 0; i < 300 && !fs::exists(home / "callback-link"); ++i) std::this_thread::sleep_for(100ms);
            steps.link = read_file(home / "callback-link");
            if (!(steps.link_written = steps.link.rfind("quilta://callback", 0) == 0)) return quit();
            window.run_script(fill_script("Paste authorization code", steps.link));
            window.screenshot("login-pasted");
            window.run_script(click_script("Complete Login"));
            steps.signed_in_by_paste = window.wait_for_page("/dashboard", {"Logged in", email});
            quit();
        });
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    int code = app::run_application(1, argv, hooks);
    if (driver_thread.joinable()) driver_thread.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(steps.login_page);
    EXPECT_TRUE(steps.signed_in_by_browser);
    EXPECT_TRUE(steps.logged_out);
    EXPECT_TRUE(steps.waiting);
    EXPECT_TRUE(steps.link_written) << steps.link;
    EXPECT_TRUE(steps.signed_in_by_paste);
    EXPECT_EQ(service.count("v1.0/oauth/token"), 2u);
    api::install_api_context(nullptr);
    fs::remove_all(home);
}

}  // namespace
}  // namespace quilta
