/*
 * Mounts and unmounts the sync root for the signed-in user and keeps AppState in step. A mount
 * runs registration, connect and install in that order, since the provider connects to a root that
 * is already registered. install_mount is the one place here where a handle enters AppState and
 * the state becomes Mounted. The automatic mount retries once with a fresh registration and
 * reports failure through give_up, while the explicit commands return the error to their caller
 * and set no Error state themselves.
 */
#include "cloud_filter/mount.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/sync_root.hpp"
#include "json/time.hpp"
#include "state/app_state.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::mount");

constexpr std::string_view kNotLoggedIn = "Not logged in";

Result<std::unique_ptr<state::ProviderHandle>> connect(const MountServices& s) {
    // Calling an empty std::function would throw, so a missing connector becomes an ordinary error
    // that callers treat like a failed connect.
    if (!s.connect) return fail("No provider connector is installed");
    return s.connect();
}

// Storing the handle disconnects one stored before.
void install_mount(const MountServices& s, std::unique_ptr<state::ProviderHandle> handle) {
    // The handle is stored before the state turns to Mounted, so the mount is not announced ahead
    // of its provider.
    s.app->set_provider(std::move(handle));
    s.app->set_mount_state(
        state::MountState::mounted(path_text_lossy(base::default_sync_root_path()), s.app->clock().wall_now()));
    if (s.report_problem) s.report_problem("");
}

// The automatic mount runs with no window open: without this the folder is simply not there.
void give_up(const MountServices& s, const std::string& error) {
    const auto text = mount_problem_text(path_text_lossy(base::default_sync_root_path()), error);
    s.app->set_mount_state(state::MountState::error(text));
    if (s.report_problem) s.report_problem(text);
}

void start_sync(const MountServices& s) {
    if (s.start_sync) s.start_sync();
}

// The steps every explicit mount shares once the user is known; no recovery here.
VoidResult register_connect_install(const MountServices& s, const state::AuthSession& session) {
    // Expects no provider to be connected: mount_filesystem checks for one first and
    // reset_file_provider_domain drops it. A failure in registration or connect returns before
    // install_mount, so no handle is stored and no sync starts.
    if (auto r = ensure_registered(*s.app, s.icons, session.user_id, session.user_email); !r) return r;
    auto handle = connect(s);
    if (!handle) return tl::unexpected(handle.error());
    install_mount(s, std::move(*handle));
    start_sync(s);
    return {};
}

}  // namespace

std::string mount_problem_text(std::string_view root, std::string_view error) {
    return fmt::format(
        "The Quilta folder {0} could not be mounted: {1}. If {0} answers \"Transport endpoint is not connected\", "
        "run \"fusermount3 -u -z {0}\" in a terminal. Then quit Quilta from its tray menu and start it again.",
        root, error);
}

MountServices provider_mount_services(ProviderApp app, IconLocations icons, std::function<void()> start_sync) {
    MountServices s;
    // Has to be copied before app is moved into the lambda below, which would leave app.state
    // empty.
    s.app = app.state;
    s.icons = std::move(icons);
    // The lambda owns its app and keeps it after a call, so connect can be called again, as the
    // retry in auto_mount_cloud_filter does.
    s.connect = [app = std::move(app)]() -> Result<std::unique_ptr<state::ProviderHandle>> {
        auto handle = connect_provider(app);
        if (!handle) return tl::unexpected(handle.error());
        return std::unique_ptr<state::ProviderHandle>(std::move(*handle));
    };
    s.start_sync = std::move(start_sync);
    return s;
}

void auto_mount_cloud_filter(const MountServices& s) {
    if (s.app->is_provider_connected()) {
        logger.debug("auto_mount_cloud_filter: already connected, skipping");
        return;
    }
    auto session = s.app->get_auth_session();
    if (!session) {
        logger.debug("auto_mount_cloud_filter: not logged in, skipping");
        return;
    }
    logger.info("Auto-mounting Cloud Filter provider");
    const std::string& user_id = session->user_id;
    const std::string& email = session->user_email;
    if (auto r = ensure_registered(*s.app, s.icons, user_id, email); !r) {
        logger.error("auto_mount_cloud_filter: ensure_registered failed", {{"error", r.error().message}});
        give_up(s, r.error().message);
        return;
    }
    auto handle = connect(s);
    if (!handle) {
        logger.warn("auto_mount_cloud_filter: connect failed, forcing re-register and retrying",
                    {{"error", handle.error().message}});
        // The registration that could not be connected is thrown away, so that the second attempt
        // starts from a new one. This is a single retry, not a loop: a second connect failure ends
        // in give_up.
        if (auto r = unregister_and_clear(user_id, email); !r) {
            logger.error("auto_mount_cloud_filter: unregister_and_clear failed", {{"error", r.error().message}});
            give_up(s, r.error().message);
            return;
        }
        if (auto r = ensure_registered(*s.app, s.icons, user_id, email); !r) {
            logger.error("auto_mount_cloud_filter: re-register failed", {{"error", r.error().message}});
            give_up(s, r.error().message);
            return;
        }
        handle = connect(s);
        if (!handle) {
            logger.error("auto_mount_cloud_filter: retry connect failed", {{"error", handle.error().message}});
            give_up(s, handle.error().message);
            return;
        }
    }
    // The login transition has started the sync timers; no sync is started here.
    install_mount(s, std::move(*handle));
}

VoidResult mount_filesystem(const MountServices& s) {
    // An existing connection counts as success. It is checked before the login, so the call
    // succeeds then even with no session.
    if (s.app->is_provider_connected()) {
        logger.info("mount_filesystem: provider already connected, skipping");
        return {};
    }
    auto session = s.app->get_auth_session();
    if (!session) return fail(std::string(kNotLoggedIn));
    if (auto r = register_connect_install(s, *session); !r) return r;
    logger.info("mount_filesystem: provider connected and initial sync triggered");
    return {};
}

VoidResult unmount_filesystem(const MountServices& s) {
    if (auto handle = s.app->take_provider()) {
        handle.reset();  // stops the watcher and disconnects
        logger.info("unmount_filesystem: provider disconnected");
    } else {
        logger.debug("unmount_filesystem: no active provider, skipping");
    }
    // Set even when there was no provider, which also replaces an Error left by a failed automatic
    // mount.
    s.app->set_mount_state(state::MountState::unmounted());
    return {};
}

VoidResult reset_file_provider_domain(const MountServices& s) {
    auto session = s.app->get_auth_session();
    // Checked before the provider is dropped, so a call with no session leaves a running mount
    // alone.
    if (!session) return fail(std::string(kNotLoggedIn));
    s.app->take_provider().reset();
    if (auto r = unregister_and_clear(session->user_id, session->user_email); !r) return r;
    return register_connect_install(s, *session);
}

ipc::MountState mount_state_record(const state::MountState& m) {
    using Kind = state::MountState::Kind;
    // Path and time are read only for Mounted, and the message only for Error. A kind value
    // outside these four reads as Unmounted.
    switch (m.kind) {
        case Kind::Unmounted: return {ipc::MountState::Unmounted{}};
        case Kind::Mounting: return {ipc::MountState::Mounting{}};
        case Kind::Mounted: return {ipc::MountState::Mounted{m.mount_path, format_rfc3339_z(m.mounted_at)}};
        case Kind::Error: return {ipc::MountState::Error{m.message}};
    }
    return {ipc::MountState::Unmounted{}};
}

}  // namespace quilta::cloud_filter
