#include "app/app_run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "app/log.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"
#include "commands/register.hpp"
#include "ipc/catalogue.hpp"
#include "runtime/runtime.hpp"

#if QUILTA_WITH_SHELL
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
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

int run_application(int argc, char** argv, const RunHooks& hooks) {
    // The catalogue is built once at assembly and kept for the life of the process.
    static ipc::TypeRegistry registry;
    static const auto descriptions = ipc::build_command_bindings(registry);
    (void)descriptions;

    auto context = create_app_context_on_thread();
    shell::Shell shell(context, &argc, &argv);
    ipc::ManagedState state;
    auto executor = rt::Runtime::global().executor();
    auto dispatcher = std::make_shared<ipc::Dispatcher>(state, shell, [executor](ipc::Task<void> task, std::string name) {
        rt::spawn_detached(executor, std::move(task), std::move(name));
    });
    register_commands(*dispatcher);
    shell::install_plugins(shell);
    shell.set_invoke_handler([dispatcher](ipc::IpcCall& call) { return dispatcher->dispatch(call); });
    shell.set_setup_hook([&](shell::Shell& s) {
        // Logging goes to its daily files from here on; without a log folder it stays on stderr.
        if (auto dir = resolve_log_directory(); dir) {
            if (auto handle = init_logging(*dir); handle) state.manage(*handle);
            else std::cerr << "Failed to set up logging: " << handle.error().message << std::endl;
        }
        logger.info("Quilta started", {{"version", context.config.version}});
        // No stored login is restored yet, so the window comes up at once.
        s.show_main_window();
        if (hooks.ready) hooks.ready(s, *dispatcher);
    });
    int code = shell.run();
    logger.info("Quilta exiting", {{"code", code}});
    flush_logging();
    return code;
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
