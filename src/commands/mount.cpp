/*
 * Answers the front end's mount commands in two groups: handlers with a fixed or derived answer,
 * which need no managed state, and handlers that forward to a function held in the managed
 * MountControl. mount_control builds that object from the provider's services, so the handlers
 * themselves never call the provider directly.
 */
#include "commands/mount.hpp"

#include "base/paths.hpp"
#include "cloud_filter/mount.hpp"
#include "state/app_state.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {

void register_mount_preference_commands(ipc::Dispatcher& dispatcher) {
    using Control = std::shared_ptr<MountControl>;
    dispatcher.handle<ipc::cmd::GetMountPathPreference>(
        [](const ipc::CallContext&) -> std::optional<std::string> { return base::default_sync_root_path().string(); });
    dispatcher.handle<ipc::cmd::SelectMountPath>([](ipc::CallContext) -> ipc::Task<Result<std::optional<std::string>>> {
        co_return fail(std::string(kMountPathManaged));
    });
    // Clearing succeeds rather than fails, because the path reported above does not depend on a
    // stored choice.
    dispatcher.handle<ipc::cmd::ClearMountPathPreference>([](const ipc::CallContext&) -> VoidResult { return {}; });
    dispatcher.handle<ipc::cmd::GetDomainRebuildProgress>(
        [](const ipc::CallContext&) -> std::optional<ipc::DomainRebuildProgress> { return std::nullopt; });
    dispatcher.handle<ipc::cmd::GetFileProviderHealth>(
        [](const ipc::CallContext&) { return ipc::FileProviderHealth::Unsupported; });
    dispatcher.handle<ipc::cmd::GetFileProviderFault>(
        [](const ipc::CallContext&) -> std::optional<ipc::FileProviderFault> { return std::nullopt; });

    // From here on the handlers need a MountControl with its functions filled in: calling an empty
    // std::function throws std::bad_function_call.
    dispatcher.handle<ipc::cmd::GetMountState, MountControl>(
        [](const ipc::CallContext&, Control control) { return control->mount_state(); });
    dispatcher.handle<ipc::cmd::MountFilesystem, MountControl>(
        [](const ipc::CallContext&, Control control) { return control->mount(); });
    dispatcher.handle<ipc::cmd::UnmountFilesystem, MountControl>(
        [](const ipc::CallContext&, Control control) { return control->unmount(); });
    dispatcher.handle<ipc::cmd::ResetFileProviderDomain, MountControl>(
        [](const ipc::CallContext&, Control control) { return control->reset(); });
}

// Each closure holds its own copy of the shared pointer, so the services live as long as one of
// these functions or a copy of it does.
MountControl mount_control(std::shared_ptr<const cloud_filter::MountServices> services) {
    MountControl control;
    // The state is read at each call, not when the control is built.
    control.mount_state = [services] { return cloud_filter::mount_state_record(services->app->read_mount_state()); };
    control.mount = [services] { return cloud_filter::mount_filesystem(*services); };
    control.unmount = [services] { return cloud_filter::unmount_filesystem(*services); };
    control.reset = [services] { return cloud_filter::reset_file_provider_domain(*services); };
    return control;
}

}  // namespace quilta::commands
