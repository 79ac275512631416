#include "app/app_run.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "commands/register.hpp"
#include "ipc/catalogue.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#if QUILTA_WITH_SHELL
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "app/deep_link.hpp"
#include "app/session_link.hpp"
#include "app/startup.hpp"
#include "app/sync_commands_link.hpp"
#include "app/updater_link.hpp"
#include "bugsnag/session.hpp"
#include "commands/utility.hpp"
#include "context/app_identity.hpp"
#include "platform/credentials/secret_service.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/deep_link_registration.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/updater.hpp"
#include "updater/updater_settings.hpp"
#include "quilta/api/base_urls.hpp"
#endif

namespace quilta::app {
namespace {

const log::Logger logger("quilta_desktop_lib::app");

struct ContextThread {
    std::optional<context::AppContext> context;
    std::string error;
};

void* run_context_thread(void* arg) {
    auto* out = static_cast<ContextThread*>(arg);
    pthread_setname_np(pthread_self(), "app-context-gen");
    auto ctx = context::generate_app_context(context::embedded_assets());
    if (ctx) out->context = std::move(*ctx);
    else out->error = ctx.error().message;
    return nullptr;
}

}  // namespace

context::AppContext create_app_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    ContextThread result;
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_context_thread, &result);
    pthread_attr_destroy(&attr);
    if (rc != 0) rt::fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!result.context) {
        std::cerr << "Failed to create the generated application context: " << result.error << std::endl;
        std::exit(101);
    }
    return std::move(*result.context);
}

void register_commands(ipc::Dispatcher& dispatcher) {
    commands::register_all_commands(dispatcher);
}

#if QUILTA_WITH_SHELL

namespace {

// The window "main" of the GTK shell, as the shell-side handlers see it.
class GtkMainWindow : public MainWindow {
public:
    explicit GtkMainWindow(shell::Shell& shell) : shell_(shell) {}
    VoidResult show() override {
        auto* window = static_cast<GtkWidget*>(shell_.main_window_widget());
        if (!window) return fail("The main window does not exist");
        gtk_widget_show(window);
        return {};
    }
    VoidResult set_focus() override {
        auto* window = static_cast<GtkWidget*>(shell_.main_window_widget());
        if (!window) return fail("The main window does not exist");
        gtk_window_present(GTK_WINDOW(window));
        return {};
    }
    Result<std::string> url() override {
        auto uri = shell_.page_uri();
        if (uri.empty()) return fail("The web view shows no page");
        return uri;
    }
    VoidResult navigate(const std::string& url) override {
        shell_.load_page(url);
        return {};
    }

private:
    shell::Shell& shell_;
};

class ShellAdapter : public ShellPort {
public:
    ShellAdapter(shell::Shell& shell, std::function<void(std::string_view, const ipc::Json&)> on_emit)
        : shell_(shell), window_(shell), on_emit_(std::move(on_emit)) {}
    MainWindow* get_main_window() override { return shell_.main_window_widget() ? &window_ : nullptr; }
    void post_to_main(std::function<void()> fn) override { shell::post_to_main(std::move(fn)); }
    void exit(int code) override { shell_.exit(code); }
    void emit(std::string_view event, const ipc::Json& payload) override {
        if (on_emit_) on_emit_(event, payload);
        shell_.emit(event, payload);
    }

private:
    shell::Shell& shell_;
    GtkMainWindow window_;
    std::function<void(std::string_view, const ipc::Json&)> on_emit_;
};

std::filesystem::path executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("quilta_desktop") : exe;
}

StartupPorts platform_startup_ports(const context::AppContext& context, ipc::ManagedState& managed) {
    static credentials::SecretServiceStore credential_store;
    StartupPorts ports;
    ports.startup_settings = updater::updater_startup_settings(context.config.plugins["updater"]);
    ports.configure_service = [](const base::StartupSettings& settings) {
        api::install_api_context(std::make_shared<api::ApiContext>(api::api_config_from(settings)));
    };
    // Without an icon the tray step reports it and start-up ends, as it must.
    shell::install_default_window_icon(context.default_window_icon);
    static const auto tray = shell::make_status_notifier_tray();
    ports.tray = tray.get();
    const auto exe = executable_path();
    ports.enable_autostart = [exe] {
        return shell::enable_autostart(shell::autostart_entry_path(), context::kProductName, exe);
    };
    ports.register_deep_link_schemes = [exe] {
        return shell::register_deep_link_scheme(shell::deep_link_entry_path(), context::kProductName, exe, "quilta");
    };
    // Links reach this platform only as a second instance's arguments, which route_second_instance
    // handles; the facility raises no open-URL events of its own.
    ports.install_open_url_listener = [](const Application&) {};
    ports.make_login_services = [&managed](const Application& app) {
        return make_session_login_services(app, managed, credential_store);
    };
    return ports;
}

// The program an installed update restarts into, set while the loop ends.
class PendingRestart {
public:
    void set(std::filesystem::path program) {
        std::lock_guard lock(mutex_);
        program_ = std::move(program);
    }
    std::optional<std::filesystem::path> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(program_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::filesystem::path> program_;
};

// The restart ends the loop as quit_app does; the exec follows once run_application let go of
// the provider and the single-instance lock.
shell::UpdaterSettings startup_updater_settings(const Application& app, const context::AppContext& context, ipc::ManagedState& managed,
                                                ShellPort& port, const std::shared_ptr<PendingRestart>& pending, const RunHooks& hooks) {
    auto restart = [&managed, &port, pending](const std::filesystem::path& program) -> VoidResult {
        pending->set(program);
        if (auto lifecycle = managed.get<commands::LifecycleHooks>(); lifecycle && lifecycle->cancel_all_timers)
            lifecycle->cancel_all_timers();
        port.exit(0);
        return {};
    };
    auto settings = updater::updater_settings_from(app.startup_settings ? *app.startup_settings : base::StartupSettings{},
                                                   context.config.version, shell::running_program_folder(), restart);
    if (hooks.updater_settings) hooks.updater_settings(settings);
    return settings;
}

NotifyPort main_thread_notifications() {
    // libnotify is the main loop's; the job goes on without waiting for the notification.
    return [](const std::string& title, const std::string& body) -> VoidResult {
        shell::post_to_main([title, body] {
            if (auto shown = shell::show_notification(title, body); !shown)
                logger.warn("Failed to send update notification", {{"error", shown.error().message}});
        });
        return {};
    };
}

// Grace for the tasks still in a step when the program quits.
constexpr std::chrono::seconds kExitGrace{10};

// Everything the running program's tasks may point into (commands hold the managed state and
// the shell, side tasks the port): destroyed only after those tasks ended.
struct Assembly {
    Assembly(int* argc, char*** argv, std::function<void(std::string_view, const ipc::Json&)> on_emit)
        : context(create_app_context_on_thread()), shell(context, argc, argv), port(shell, std::move(on_emit)) {}
    context::AppContext context;
    shell::Shell shell;
    ipc::ManagedState state;
    std::shared_ptr<ipc::Dispatcher> dispatcher;
    ShellAdapter port;
    Application app;
};

// Timers and the tasks waiting on the stop token end at once; a task in the middle of a step (a
// request, a query) finishes that step. False when some did not end within the grace period.
bool stop_background_work(const Application& app) {
    app.stopping.cancel();
    if (app.state) {
        app.state->cancel_all_timers();
        app.state->processor_group_token().cancel();
        // The incremental machinery the cycle started: its held polls end at once, and a cycle
        // still running does not start it again.
        app.state->cadence.stop_incremental_machinery();
        // However the loop ended, the provider is disconnected and its mount released before exit.
        app.state->take_provider().reset();
    }
    auto left = rt::wait_for_detached_tasks(kExitGrace);
    if (left.empty()) return true;
    logger.warn("Background tasks still running at exit", {{"tasks", fmt::format("{}", fmt::join(left, ", "))}});
    return false;
}

}  // namespace

int run_application(int argc, char** argv, const RunHooks& hooks) {
    // The catalogue is built once at assembly and kept for the life of the process.
    static ipc::TypeRegistry registry;
    static const auto descriptions = ipc::build_command_bindings(registry);
    (void)descriptions;

    // A second instance hands its arguments to the running one and ends before anything starts.
    const std::vector<std::string> args(argv, argv + argc);
    const std::string instance_name(context::kAppIdentifier);
    const auto runtime_dir = shell::instance_runtime_dir();
    auto instance = shell::SingleInstance::acquire(runtime_dir, instance_name);
    if (instance && !*instance) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        auto sent = shell::SingleInstance::send_to_running(runtime_dir, instance_name, {args, cwd.string()});
        if (!sent) {
            std::cerr << sent.error().message << std::endl;
            return 1;
        }
        return 0;
    }
    if (!instance) std::cerr << "Failed to set up the single-instance lock: " << instance.error().message << std::endl;

    auto assembly = std::make_unique<Assembly>(&argc, &argv, hooks.on_emit);
    auto& shell = assembly->shell;
    auto& state = assembly->state;
    auto& app = assembly->app;
    auto executor = rt::Runtime::global().executor();
    assembly->dispatcher = std::make_shared<ipc::Dispatcher>(state, shell, [executor](ipc::Task<void> task, std::string name) {
        rt::spawn_detached(executor, std::move(task), std::move(name));
    });
    auto& dispatcher = assembly->dispatcher;
    register_commands(*dispatcher);
    shell::install_plugins(shell);
    shell.set_invoke_handler([dispatcher](ipc::IpcCall& call) { return dispatcher->dispatch(call); });

    app.shell = &assembly->port;
    app.executor = executor;
    if (instance && *instance) {
        // Handled on the main thread, after start-up (the loop runs only once setup returned).
        (*instance)->listen([&app](shell::InstanceMessage message) {
            shell::post_to_main([&app, message = std::move(message)] { route_second_instance(app, message.argv, message.cwd); });
        });
    }
    auto pending_restart = std::make_shared<PendingRestart>();
    shell.set_setup_hook([&](shell::Shell& s) {
        auto ports = platform_startup_ports(assembly->context, state);
        if (auto started = setup_application(app, state, ports); !started) rt::fatal(started.error().message);
        link_updater(app, state, startup_updater_settings(app, assembly->context, state, assembly->port, pending_restart, hooks),
                     main_thread_notifications());
        link_sync_commands(app, state);
        if (hooks.ready) hooks.ready(s, *dispatcher);
        if (hooks.started) hooks.started(app, state);
    });
    // A signal to end ends the program as quit_app does, through the loop's orderly end.
    struct QuitOnSignal {
        shell::Shell* shell;
        ipc::ManagedState* state;
        int signal;
    };
    QuitOnSignal on_term{&shell, &state, SIGTERM}, on_int{&shell, &state, SIGINT};
    auto quit_on_signal = +[](gpointer data) -> gboolean {
        auto* q = static_cast<QuitOnSignal*>(data);
        logger.info("Quit requested by signal", {{"signal", q->signal}});
        if (auto lifecycle = q->state->get<commands::LifecycleHooks>(); lifecycle && lifecycle->cancel_all_timers)
            lifecycle->cancel_all_timers();
        q->shell->exit(0);
        return G_SOURCE_CONTINUE;
    };
    const guint term_source = g_unix_signal_add(SIGTERM, quit_on_signal, &on_term);
    const guint int_source = g_unix_signal_add(SIGINT, quit_on_signal, &on_int);
    int code = shell.run();
    g_source_remove(term_source);
    g_source_remove(int_source);
    // The final exit: this run ended in order, so the next start finds no session marker.
    bugsnag::clear_session_marker(bugsnag::RunEvent::Exit);
    if (instance && *instance) instance->reset();
    const bool ended = stop_background_work(app);
    logger.info("Quilta exiting", {{"code", code}});
    auto restart = pending_restart->take();
    if (restart) logger.info("Restarting into the installed update", {{"program", restart->string()}});
    base::flush_logging();
    // A task still running may use any part of the program: the process ends without taking that
    // part down under it.
    if (!ended) (void)assembly.release();
    if (!restart) return code;
    if (hooks.exec_restart) {
        hooks.exec_restart(*restart);
        return code;
    }
    auto failed = shell::exec_program(*restart);
    std::cerr << failed.error().message << std::endl;
    return 1;
}

#else

int run_application(int, char**, const RunHooks&) {
    static ipc::TypeRegistry registry;
    static const auto descriptions = ipc::build_command_bindings(registry);
    (void)descriptions;
    auto context = create_app_context_on_thread();
    std::cerr << context.config.product_name << " " << context.config.version
              << " was built without the window shell (QUILTA_BUILD_SHELL=OFF)." << std::endl;
    return 0;
}

#endif

}  // namespace quilta::app
