// The window shell on GTK 3 + WebKitGTK: the main loop, the window "main" with its web view
// showing the embedded front end from the program's own scheme, and the IPC bridge. Every bridge
// message is checked (sender window, page origin, permission tables) before it reaches the
// dispatcher or a plugin. GTK is touched only on the main thread; other threads post to it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/app_config.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::shell {

inline constexpr std::string_view kScheme = "quilta-app";
inline constexpr std::string_view kOrigin = "quilta-app://localhost";
inline constexpr std::string_view kBridgeName = "quilta";

// Runs `fn` on the main (GTK) thread later; callable from any thread, never waits.
void post_to_main(std::function<void()> fn);

// The answer to a plugin command: resolve with JSON or reject with an error text.
using PluginReply = ipc::Reply;

struct PluginCall {
    std::string command;  // the part after "|"
    nlohmann::json args;
    PluginReply reply;
    context::Admitted admitted;
};

class Shell;
using PluginHandler = std::function<void(Shell&, PluginCall&)>;

// Whether `uri` belongs to the program's own origin.
bool is_own_origin(std::string_view uri);

// The script that delivers an event to the page. Never throws: text that is not UTF-8 (a file
// name, a crafted link) reaches the page with U+FFFD in place of the stray bytes.
std::string event_script(std::string_view event, const ipc::Json& payload);

class Shell : public ipc::AppHandle {
public:
    // `argc/argv` go to gtk_init. The context outlives the shell.
    Shell(const context::AppContext& context, int* argc, char*** argv);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The invoke handler for the program's own commands (the dispatcher).
    void set_invoke_handler(std::function<bool(ipc::IpcCall&)> handler) { invoke_ = std::move(handler); }
    void add_plugin(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }
    // Called on the main thread once the window exists, before the loop runs.
    void set_setup_hook(std::function<void(Shell&)> hook) { setup_ = std::move(hook); }
    // Sees every bridge call with whether the access decision admitted it.
    void set_call_observer(std::function<void(const std::string& key, bool admitted)> fn) { observer_ = std::move(fn); }
    // Every page load that finished (own origin only); tests and start-up use it.
    void set_page_loaded_hook(std::function<void(Shell&)> hook) { page_loaded_ = std::move(hook); }

    // Creates the windows of the context, runs the setup hook and the loop; returns the exit code.
    int run();

    // AppHandle: both thread-safe. An event the page has not subscribed to yet (no page, still
    // loading, or just loaded) is kept, the latest per name, and delivered once it subscribes.
    void exit(int code) override;
    void emit(std::string_view event, const ipc::Json& payload) override;

    // How long a hidden window keeps its page; the page loads again on the next show.
    void set_page_release_delay(std::chrono::milliseconds delay) { page_release_delay_ = delay; }

    // Main thread only. The window exists from the start; its page (the web view and its web
    // process) only from its first show.
    void show_main_window();
    void hide_main_window();
    bool main_window_visible() const;
    void* main_window_widget() const;  // GtkWindow*
    void* web_view() const;            // WebKitWebView*, none while the page does not exist
    void evaluate_script(const std::string& script);
    // The page's address: the one shown, else the one it opens at when it exists.
    std::string page_uri() const;
    // Loads `uri` in the page; before the page exists, the page opens there.
    void load_page(const std::string& uri);
    // The page subscribed to `event`: what was kept for it is delivered now.
    void page_listens(const std::string& event);
    // Closes the main window as the window manager's close button would.
    void request_close();

    const context::AppContext& context() const { return context_; }

    struct Impl;

private:
    void on_message(const std::string& json);
    friend struct Impl;

    const context::AppContext& context_;
    std::unique_ptr<Impl> impl_;
    std::function<bool(ipc::IpcCall&)> invoke_;
    std::function<void(Shell&)> setup_, page_loaded_;
    std::function<void(const std::string&, bool)> observer_;
    std::map<std::string, PluginHandler, std::less<>> plugins_;
    std::chrono::milliseconds page_release_delay_{std::chrono::seconds(60)};
};

}  // namespace quilta::shell
