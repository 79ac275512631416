// What the shell-side handlers (start-up, deep links, tray, side tasks, login restore) reach the
// running program through. The window shell implements it on GTK; tests use a recording fake, so
// every handler can be driven with synthetic events and checked without a display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ipc/dispatcher.hpp"
#include "base/startup_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::state { class AppState; }
namespace quilta::mutations { struct ProcessorServices; }

namespace quilta::app {

// The window labelled "main". Main thread only.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual VoidResult show() = 0;
    virtual VoidResult set_focus() = 0;
    // The address the web view shows now, and a navigation to an address (a full reload).
    virtual Result<std::string> url() = 0;
    virtual VoidResult navigate(const std::string& url) = 0;
};

class ShellPort : public ipc::AppHandle {
public:
    // The window "main", or null when it does not exist. Main thread only.
    virtual MainWindow* get_main_window() = 0;
    // Runs `fn` on the main thread later; never waits. The fake runs it at once.
    virtual void post_to_main(std::function<void()> fn) = 0;
};

// Services of areas that are reached through a function, so the handlers build and test without
// them. An empty function means the area is not in this build.
struct AreaServices {
    // Completes a browser sign-in from the callback link; the error text on failure.
    std::function<rt::Task<VoidResult>(std::string callback_url)> finish_oauth_login;
    // Registers and connects the signed-in user's sync root (start-up after a restored login).
    std::function<void()> auto_mount;
    // Shows a line in the tray's menu and as its title, or takes it away when empty; main thread
    // only. Set once the tray is registered.
    std::function<void(const std::string& text)> show_tray_status;
    // Removes the user's sync root registration (quitting from the tray).
    std::function<VoidResult(const std::string& user_id, const std::string& user_email)> unregister_sync_root;
    // One run of the periodic update job.
    std::function<rt::Task<void>(std::shared_ptr<state::AppState>)> run_update_check_job;
    // What the mutation processor reaches of the sync areas and the session.
    std::shared_ptr<mutations::ProcessorServices> mutation_services;
    // Starts the upload processor of a new processor group with the group's wake signal for it;
    // it ends with the group's token.
    std::function<void(rt::CancellationToken group, std::shared_ptr<rt::WakeSignal> wake)> start_upload_processor;
};

// The application handle the handlers are called with. Copies share everything.
struct Application {
    ShellPort* shell = nullptr;
    std::shared_ptr<state::AppState> state;  // null until start-up registered it
    rt::Executor executor;
    std::shared_ptr<rt::Clock> clock = rt::Clock::system();
    std::shared_ptr<AreaServices> services = std::make_shared<AreaServices>();
    // Cancelled when the program quits: the shell side's background tasks end on it.
    rt::CancellationToken stopping{};
    // The start-up settings in force, read once by the set-up (null before).
    std::shared_ptr<const base::StartupSettings> startup_settings;
};

// Shows the main window, then focuses it also when showing failed. Each failure goes to
// `on_error` with the step ("show" or "focus") and the error text. Nothing when there is no window.
void show_and_focus_main_window(ShellPort& shell,
                                const std::function<void(std::string_view step, const std::string& error)>& on_error = {});

}  // namespace quilta::app
