/*
 * Builds the login session and joins it to sync, the provider and the processors by filling tables
 * of functions that run later. The session is made near the end, but functions set up before it
 * need it, so they share one weak slot that is filled once it exists; a function that finds no
 * session there reports failure or does nothing. Token refreshes from downloads, sync and
 * mutations meet in the same single-flight call. Finished uploads and created folders both end in
 * one completion step on the blocking pool. `app.state` and `app.services` must be set before the
 * build starts, since both are used during it.
 */
#include "app/session_link.hpp"

#include "app/upload_link.hpp"

#include "app/startup.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/folder_icons.hpp"
#include "cloud_filter/icons.hpp"
#include "cloud_filter/mount.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "cloud_filter/sync_root.hpp"
#include "commands/mount.hpp"
#include "commands/settings_table.hpp"
#include "db/helpers/settings.hpp"
#include "local/watcher.hpp"
#include "mutations/processor.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/local_changes.hpp"
#include "placeholders/local_fs.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"
#include "stored/notify.hpp"
#include "sync/api.hpp"
#include "sync/housekeeping/mod.hpp"
#include "sync/local_sweep.hpp"
#include "sync/mod.hpp"
#include "sync/reconcile_placeholders.hpp"
#include "sync/remote_changes.hpp"
#include "sync/targeted.hpp"

namespace quilta::app {
namespace {

// An item the service now has: its placeholder is marked in sync, off the runtime's workers, since
// the check reads the file.
void post_completion(std::shared_ptr<state::AppState> state, std::string local_id, cloud_filter::CompletionKind kind) {
    // The job owns the id and a share of the state, so both outlive the caller, which returns
    // before the placeholder is marked.
    rt::BlockingPool::global().post([state = std::move(state), id = std::move(local_id), kind] {
        local::handle_placeholder_completion(cloud_filter::ProviderApp{state, nullptr}, cloud_filter::PlaceholderCompletion{id, kind});
    });
}

// Out of line: inlined into the lambda, g++ 12 warns of an uninitialised temporary.
[[gnu::noinline]] cloud_filter::CompletionKind folder_completion_kind(const std::string& container_type) {
    // Only the exact text "share" gives ShareFolder; "workspace", like other text, gives
    // WorkspaceFolder.
    return container_type == "share" ? cloud_filter::CompletionKind::ShareFolder : cloud_filter::CompletionKind::WorkspaceFolder;
}

// The hooks live in the coroutine's frame, but `st` is only borrowed: the caller must keep the
// state alive until the task ends.
rt::Task<void> sweep_local_items(state::AppState& st, sync::LocalSweepHooks hooks) {
    // The sweep's result is dropped, so whoever awaits this learns that the sweep ended and not
    // how.
    auto sweep = sync::run_local_sweep(st, std::move(hooks));
    (void)co_await std::move(sweep);
}

// Passes the session's events on to the shell's `emit`. The shell pointer is not owned and must
// outlive the session; with a null shell, events are dropped.
class ShellSessionEvents : public authorization::SessionEvents {
public:
    explicit ShellSessionEvents(ShellPort* shell) : shell_(shell) {}
    void emit(std::string_view event, const std::optional<std::string>& payload) override {
        // An event without a payload still goes out, carrying JSON null.
        if (shell_) shell_->emit(event, payload ? ipc::Json(*payload) : ipc::Json(nullptr));
    }

private:
    ShellPort* shell_;
};

// The settings table of the signed-in user's database, over the connection checked out for one
// command.
class ConnectionSettings : public commands::SettingsTable {
public:
    explicit ConnectionSettings(db::DbConnection conn) : conn_(std::move(conn)) {}
    Result<std::optional<std::string>> load(std::string_view key) override { return db::load_setting_value(conn_, key); }
    VoidResult store(std::string_view key, std::string_view value) override {
        return db::store_setting_value(conn_, key, value);
    }

private:
    // Held until this object is destroyed, so a table kept beyond its command would keep the
    // connection checked out too.
    db::DbConnection conn_;
};

// Translates the session's refresh result into the one downloads understand. AlreadyRefreshed
// counts as Refreshed: when another caller has renewed the token, the download can go on just as
// well.
storage::RefreshOutcome download_refresh_outcome(authorization::RefreshOutcome outcome) {
    switch (outcome) {
        case authorization::RefreshOutcome::Refreshed:
        case authorization::RefreshOutcome::AlreadyRefreshed: return storage::RefreshOutcome::Refreshed;
        case authorization::RefreshOutcome::AuthExpired: return storage::RefreshOutcome::SessionExpired;
        // Failed leaves the switch for the final return, which also gives a value outside the list
        // a result. Having no default case lets the compiler warn when an outcome is added and not
        // mapped.
        case authorization::RefreshOutcome::Failed: break;
    }
    return storage::RefreshOutcome::Failed;
}

// The provider's callback bodies with the session's token refresh, the mount services and the
// commands' views of both, registered as managed state.
std::shared_ptr<cloud_filter::MountServices> link_provider(const Application& app, ipc::ManagedState& managed,
                                                           std::shared_ptr<std::weak_ptr<authorization::Session>> session,
                                                           std::function<void()> start_sync) {
    cloud_filter::HydrationOptions hydration;
    // The slot is still empty when this function is made, so it is locked at each call. The strong
    // pointer is a local of the coroutine, which keeps the session alive across the await.
    hydration.refresh = [session](std::string token) -> rt::Task<storage::RefreshOutcome> {
        auto s = session->lock();
        // No session gives Failed and not SessionExpired: a download that comes too early must not
        // be told that the login ran out.
        if (!s) co_return storage::RefreshOutcome::Failed;
        co_return download_refresh_outcome(co_await authorization::refresh_auth_single_flight(s, std::move(token)));
    };
    auto options = cloud_filter::default_connect_options();
    // Takes the hydration options over, so `refresh` has to be set before this line.
    options.operations = std::make_shared<cloud_filter::ProviderCallbacks>(
        std::make_shared<placeholders::LocalChangeHandler>(), std::move(hydration));
    options.watcher = local::watcher_pipeline();
    // Set before the mount services are made below, so that a mount started through them finds
    // these callbacks among the defaults.
    cloud_filter::set_default_connect_options(options);
    // Hands the copy's path to the local dispatcher. It holds a share of the state, so it does not
    // depend on `app` staying alive, and it passes no shell.
    placeholders::set_moved_aside_dispatcher([state = app.state](const std::filesystem::path& copy) {
        local::spawn_dispatch(cloud_filter::ProviderApp{state, nullptr}, copy);
    });

    auto mount = std::make_shared<cloud_filter::MountServices>(cloud_filter::provider_mount_services(
        cloud_filter::ProviderApp{app.state, app.shell}, cloud_filter::program_icon_locations(), std::move(start_sync)));
    // The window shows the mount state's Error; the tray says it too, since the window stays
    // hidden when a stored login starts the program.
    // Weak: the services hold the mount through their auto-mount.
    mount->report_problem = [weak = std::weak_ptr(app.services), shell = app.shell](const std::string& text) {
        // Without a shell there is no main thread to post to, and the text is dropped.
        if (!shell) return;
        // The tray is touched on the main thread only. The services are locked there and not
        // before posting, because they may be gone by the time the posted function runs.
        shell->post_to_main([weak, text] {
            if (auto services = weak.lock(); services && services->show_tray_status) services->show_tray_status(text);
        });
    };
    // The commands work on the same mount object as auto-mount, so they see one mount state.
    managed.manage(std::make_shared<commands::MountControl>(commands::mount_control(mount)));
    managed.manage(std::make_shared<commands::UserSettings>(commands::UserSettings{
        [state = app.state]() -> std::shared_ptr<commands::SettingsTable> {
            // A connection is checked out for each request and moved into the table. When there is
            // none the result is null, which the commands have to expect.
            auto conn = state->get_db_connection();
            if (!conn) return nullptr;
            return std::make_shared<ConnectionSettings>(std::move(*conn));
        }}));
    // This function shares ownership of the mount, which therefore lives at least as long as the
    // application services keep it.
    app.services->auto_mount = [mount] { cloud_filter::auto_mount_cloud_filter(*mount); };
    // User and email come from the caller, so unregistering works without a live session.
    app.services->unregister_sync_root = [](const std::string& user_id, const std::string& email) {
        return cloud_filter::unregister_and_clear(user_id, email);
    };
    // Returned so that the sign-in hook mounts through this same object.
    return mount;
}

}  // namespace

LoginServices make_session_login_services(const Application& app, ipc::ManagedState& managed,
                                          credentials::CredentialStore& store) {
    // One storage serves both the default login services and the session, so the two work on the
    // same stored login.
    authorization::AuthStorage storage{store, base::resolve_app_data_path()};
    // A sign-in completed later starts the refresh timer with these same services.
    auto services = std::make_shared<LoginServices>(default_login_services(storage));
    authorization::SessionHooks hooks;
    // Captures the shared pointer and not a copy of the services: the two functions assigned to
    // `*services` further down are then there when the timer starts.
    hooks.start_token_refresh_timer = [app, services] { start_token_refresh_timer(app, *services); };
    // Filled once the session exists: the provider refreshes through it.
    auto weak_session = std::make_shared<std::weak_ptr<authorization::Session>>();
    auto sync_services = sync::make_sync_services();
    sync_services->apply_folder_icons = [](const state::AppState& s) {
        cloud_filter::apply_folder_icons(s, cloud_filter::staged_icons_dir());
    };
    // The change notice calls it on its own thread, one batch at a time.
    stored::set_diff_applier([](state::AppState& st, std::vector<cloud_filter::PlaceholderOp> ops) {
        // The batch is moved along whole, in the order in which it came.
        placeholders::commit_diff(st, std::move(ops));
    });
    sync_services->retry_in_sync = [](state::AppState&) { cloud_filter::retry_deferred_in_sync_marks(); };
    // The reconciliation's first commit is applied before its later steps look at the tree.
    sync_services->reconcile_placeholders = [](state::AppState& st, db::DbConnection& conn, bool orgs, bool workspaces,
                                               bool shares, sync::Ops& ops) {
        // The flags go in the order orgs, workspaces, shares.
        sync::reconcile_placeholder_tree(conn, {orgs, workspaces, shares}, ops,
                                         [&st](sync::Ops first) {
                                             // Sends the first batch out as a diff while the
                                             // reconciliation is still running. The function
                                             // borrows `st`, so it must not be kept after this
                                             // call.
                                             stored::notify_filesystem_changed(st, {stored::FilesystemChange::Diff{std::move(first)}});
                                         });
    };
    sync_services->place_top_level_placeholders = [](state::AppState& st, db::DbConnection& conn, bool orgs, bool shares) {
        // The middle flag, workspaces, is fixed at false: a call with orgs and shares both true
        // asks for {true, false, true}.
        auto first = sync::top_level_placeholder_ops(conn, {orgs, false, shares});
        stored::notify_filesystem_changed(st, {stored::FilesystemChange::Diff{std::move(first)}});
    };
    // `state` and `st` are both passed since the provider's view needs shared ownership, while the
    // sweep takes a reference.
    sync_services->local_redispatch = [state = app.state](state::AppState& st) {
        return sweep_local_items(st, local::sweep_hooks(cloud_filter::ProviderApp{state, nullptr}));
    };
    // With the session gone the event is dropped, as there is nobody left to tell.
    sync_services->emit = [weak_session](std::string_view event) {
        if (auto s = weak_session->lock()) s->emit(event);
    };
    // Sync's own way to a fresh token. The outcome is passed on as it is, with no translation like
    // the one downloads need.
    sync::set_auth_refresher([weak_session](state::AppState&, std::string token) -> rt::Task<RefreshOutcome> {
        auto s = weak_session->lock();
        if (!s) co_return RefreshOutcome::Failed;
        co_return co_await authorization::refresh_auth_single_flight(s, std::move(token));
    });
    // The long polls, events poll and dirty worker the cycle starts reach the services through a
    // weak reference: the services hold these functions.
    std::weak_ptr<const sync::SyncServices> weak_services = sync_services;
    // If the services are already gone, the caller gets a fresh SyncServices with none of the
    // functions above set, so the SyncApp made here never holds a null pointer.
    sync::install_remote_change_services(*sync_services, [state = app.state, weak_services, executor = app.executor] {
        auto services = weak_services.lock();
        return services ? sync::SyncApp{state, services, executor} : sync::SyncApp{state, std::make_shared<sync::SyncServices>(), executor};
    });
    // Set before `start_sync`, which copies this function. It owns the sync services, and so keeps
    // the weak reference above usable as long as the hook exists.
    hooks.sync_task = [app, sync_services] { return sync::sync_task(sync::SyncApp{app.state, sync_services, app.executor}); };
    hooks.run_housekeeping = [state = app.state] { return sync::run_housekeeping(state); };
    // A mount starts a sync of its own, beside the timer's.
    auto start_sync = [app, task = hooks.sync_task] { rt::spawn_detached(app.executor, task(), "sync_task"); };
    auto mount = link_provider(app, managed, weak_session, start_sync);
    // A sign-in made while the program runs mounts the same way as a login restored at startup.
    hooks.auto_mount_cloud_filter = [mount] { cloud_filter::auto_mount_cloud_filter(*mount); };
    auto mutation_services = std::make_shared<mutations::ProcessorServices>();
    // Type "share" gives a share target and other text a workspace, the same split as for folder
    // completions. The captured pointer keeps the sync services alive for the mutation processor.
    mutation_services->run_targeted_sync = [app, sync_services](std::string type, std::string id) -> rt::Task<void> {
        auto target = type == "share" ? storage::ContainerRef::share(std::move(id)) : storage::ContainerRef::workspace(std::move(id));
        auto run = sync::run_targeted_sync(sync::SyncApp{app.state, sync_services, app.executor}, std::move(target));
        co_await std::move(run);
    };
    // A full resync names no changed items, so a caller with no list of changes can still ask for
    // a refresh.
    mutation_services->notify_filesystem_changed = [state = app.state] {
        stored::notify_filesystem_changed(*state, stored::FilesystemChange{stored::FilesystemChange::FullResync{}});
    };
    mutation_services->refresh_auth = [weak_session](std::string token) -> rt::Task<RefreshOutcome> {
        auto s = weak_session->lock();
        if (!s) co_return RefreshOutcome::Failed;
        co_return co_await authorization::refresh_auth_single_flight(s, std::move(token));
    };
    // A created folder's placeholder is marked in sync, as an upload's is.
    mutation_services->folder_created = [state = app.state](const std::string& container_type, std::string temp_folder_id) {
        // The folder's temporary id becomes the completion's local id, by which its placeholder is
        // found.
        post_completion(state, std::move(temp_folder_id), folder_completion_kind(container_type));
    };
    // `start_processors` copies these services when it runs, so functions added after that would
    // not reach the running mutation processor.
    app.services->mutation_services = mutation_services;
    // The upload processor runs in the processor group, under its token, once per login.
    app.services->start_upload_processor = [app, weak_session](rt::CancellationToken group,
                                                                std::shared_ptr<rt::WakeSignal> wake) {
        // Holds only the state, so completions can still be posted when the session has gone.
        auto complete = [state = app.state](std::string local_id, upload::CompletionKind kind) {
            post_completion(state, std::move(local_id), kind);
        };
        // The slot is read here, when the processor starts, and not when this function is made: by
        // then it has been filled.
        auto processor =
            std::make_shared<upload::UploadProcessor>(make_app_upload_processor(app, *weak_session, std::move(complete)));
        // The wake the group's monitor and mutation processor signal.
        processor->wake = wake;
        // Moves the pointer away, so the processor must have taken its copy first.
        app.state->set_upload_processor_wake(std::move(wake));
        // The processor is a parameter, so the coroutine's frame owns it. Spawning `p->run`
        // directly would leave a detached task with nothing to keep its object alive.
        auto run = [](std::shared_ptr<upload::UploadProcessor> p, rt::CancellationToken token) -> rt::Task<void> {
            co_await p->run(std::move(token));
        };
        rt::spawn_detached(app.executor, run(std::move(processor), std::move(group)), "upload_processor");
    };
    hooks.start_processors = [app] { start_processors(app); };
    // No hook is assigned after this point, so the session starts with the full set.
    auto session = std::make_shared<authorization::Session>(app.state, storage, std::make_shared<ShellSessionEvents>(app.shell),
                                                            authorization::open_url_with_xdg_open,
                                                            authorization::SessionConfig{}, hooks, app.executor);
    // The registry's strong reference keeps the session alive after this function returns; the
    // functions set below hold weak ones.
    managed.manage(session);
    std::weak_ptr<authorization::Session> weak = session;
    *weak_session = weak;
    // Runs the transition to its end on the calling thread, since the caller wants a result and
    // not a task.
    services->transition_to_logged_in = [weak](const Application& a, const authorization::StoredAuth& auth) -> VoidResult {
        auto s = weak.lock();
        if (!s) return fail("The session is gone");
        // An expiry that gives no time becomes the earliest time there is, so the token counts as
        // long expired and not as valid.
        auto when = auth.expires_at.time_point().value_or(std::chrono::system_clock::time_point::min());
        return rt::block_on(a.executor, authorization::transition_to_logged_in(
                                            s, {auth.auth_token, when, auth.user_id, auth.user_email, auth.refresh_token}));
    };
    services->refresh_auth_single_flight = [weak](const Application&, std::string token) -> rt::Task<RefreshOutcome> {
        auto s = weak.lock();
        // Here a missing session is Transient, a passing fault, where the refreshers above say
        // Failed.
        if (!s) co_return RefreshOutcome::Transient;
        co_return co_await authorization::refresh_auth_single_flight(s, std::move(token));
    };
    app.services->finish_oauth_login = [weak](std::string url) -> rt::Task<VoidResult> {
        auto s = weak.lock();
        if (!s) co_return fail("The session is gone");
        co_return co_await authorization::finish_oauth_login(s, std::move(url));
    };
    // Returns a copy. The shared object stays with the timer hook, so changes made to the copy do
    // not reach the timer.
    return *services;
}

}  // namespace quilta::app
