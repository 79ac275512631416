/*
 * Finds, installs and reverts releases, by command and from a background job, and keeps the check
 * interval. The three ways to install share an order: take the InstallLock, pause sync, download
 * and install, relaunch; if installing or relaunching fails, the earlier sync state is put back.
 * The pause uses the same AppState flag as the user's Pause, so the old value is read before it is
 * overwritten. UpdaterServices supplies the settings and optional callbacks for timers, events and
 * notifications; an empty callback is skipped or treated as a failure.
 */
#include "commands/updater.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/timers.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"
#include "updater/channels.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::updater");

using Services = std::shared_ptr<UpdaterServices>;
using State = std::shared_ptr<state::AppState>;

constexpr std::string_view kTimerRestartFailed =
    "Saved, but the update check timer could not be restarted — it will use the new interval after a restart";

ipc::ReleaseChannel wire_channel(updater::ReleaseChannel channel) {
    switch (channel) {
        case updater::ReleaseChannel::Stable: return ipc::ReleaseChannel::Stable;
        case updater::ReleaseChannel::Beta: return ipc::ReleaseChannel::Beta;
        case updater::ReleaseChannel::Alpha: return ipc::ReleaseChannel::Alpha;
    }
    return ipc::ReleaseChannel::Stable;
}

// Does less than the user's Pause: the stored upload jobs keep their state and no status event
// goes out.
void pause_sync(state::AppState& state) {
    state.cadence.sync_paused_by_user.store(true);
    state.cancel_timer(base::TimerKind::SyncTimer);
}

// Any difference counts, a lower version too: returning to stable may mean going back.
bool differs(const context::SemVer& current, const context::SemVer& offered) {
    // Passed to the updater as version comparator: from 2.1.0-beta.1, both 2.1.0 and 2.0.9 count
    // as different and so can be offered. Build metadata counts as well, though SemVer ordering
    // ignores it.
    return current.major != offered.major || current.minor != offered.minor || current.patch != offered.patch ||
           current.pre != offered.pre || current.build != offered.build;
}

// Settings, offer and lock are held by reference across the await, so the caller has to keep them
// alive until the task ends; both callers await it at once while holding them.
rt::Task<VoidResult> install(const shell::UpdaterSettings& settings, const shell::UpdateOffer& offer, const shell::InstallLock& lock) {
    auto updater = shell::UpdaterBuilder(settings).build();
    if (!updater) co_return tl::unexpected(updater.error());
    co_return co_await updater->download_and_install(offer, lock);
}

// After a failed installation: sync as it was before the installation paused it.
void restore_sync(const UpdaterServices& services, state::AppState& state, bool was_paused) {
    state.cadence.sync_paused_by_user.store(was_paused);
    // The timer comes back only if sync was not paused before, a session is still there and a
    // starter was supplied; a sync the user had paused stays paused.
    if (was_paused || !state.get_auth_session() || !services.start_sync_timer) return;
    if (auto started = services.start_sync_timer(); !started)
        logger.warn("Failed to restart sync timer", {{"error", started.error().message}});
}

rt::Task<VoidResult> check_and_install(Services services, const shell::InstallLock& lock) {
    auto checked = co_await updater::check_update_on_channels(services->settings);
    if (!checked) co_return tl::unexpected(checked.error());
    // The check has two layers: an outer error means the check failed, an empty inner value means
    // it succeeded and found nothing. Either way with_sync_paused puts sync back, because this
    // check runs inside the pause.
    if (!*checked) co_return fail("No update available");
    const auto offer = std::move(**checked);
    logger.info("Downloading and installing update", {{"version", offer.version}});
    auto installed = co_await install(services->settings, offer, lock);
    if (!installed) co_return installed;
    logger.info("Update installed, relaunching");
    co_return shell::restart_into_install(services->settings);
}

// Sync stays paused while an installation runs and is put back as it was when the installation
// fails, as the periodic job does: a failed installation must not leave the user's files unsynced.
rt::Task<VoidResult> with_sync_paused(const UpdaterServices& services, state::AppState& state, rt::Task<VoidResult> installation) {
    // Has to be read before pause_sync sets the flag; otherwise a failure would always restore a
    // paused state. On success nothing is put back, since the program is about to relaunch.
    const bool was_paused = state.cadence.sync_paused_by_user.load();
    pause_sync(state);
    auto done = co_await std::move(installation);
    if (!done) restore_sync(services, state, was_paused);
    co_return done;
}

rt::Task<VoidResult> install_update(Services services, State state) {
    // Lives in this coroutine's frame, so the lock is held until the awaited installation has
    // ended, and the reference given to check_and_install stays valid. Without the lock, nothing
    // is checked and sync is not paused.
    auto lock = shell::InstallLock::acquire();
    if (!lock) co_return tl::unexpected(lock.error());
    auto installation = check_and_install(services, *lock);
    co_return co_await with_sync_paused(*services, *state, std::move(installation));
}

rt::Task<VoidResult> revert_to_stable(shell::Updater updater, shell::UpdateOffer offer, const shell::InstallLock& lock) {
    auto installed = co_await updater.download_and_install(offer, lock);
    if (!installed) co_return installed;
    logger.info("Stable release installed, relaunching");
    co_return updater.restart();
}

rt::Task<VoidResult> install_stable_update(Services services, State state) {
    auto lock = shell::InstallLock::acquire();
    if (!lock) co_return tl::unexpected(lock.error());
    // Looks for any differing version instead of a newer one, and does so before sync is paused: a
    // failed check or a missing offer leaves the sync flag and timer untouched.
    auto updater = shell::UpdaterBuilder(services->settings).version_comparator(differs).build();
    if (!updater) co_return tl::unexpected(updater.error());
    auto checked = co_await updater->check();
    if (!checked) co_return tl::unexpected(checked.error());
    if (!*checked) co_return fail("No stable release available");
    auto offer = std::move(**checked);
    logger.info("Reverting to stable release", {{"version", offer.version}});
    auto installation = revert_to_stable(std::move(*updater), std::move(offer), *lock);
    co_return co_await with_sync_paused(*services, *state, std::move(installation));
}

VoidResult set_update_check_interval(const UpdaterServices& services, state::AppState& state, std::uint32_t secs) {
    // Saved first: if writing fails, the running timer is left with its old interval.
    if (auto saved = base::write_update_check_interval_secs(secs); !saved) return saved;
    state.cancel_timer(base::TimerKind::UpdateCheck);
    VoidResult started = services.start_update_check_timer ? services.start_update_check_timer(secs)
                                                           : VoidResult(fail("The update check timer is not available"));
    if (!started) {
        logger.warn("Failed to restart update check timer", {{"error", started.error().message}});
        // The new value is stored and the old timer cancelled at this point, so the caller gets
        // the fixed text saying so and the cause goes to the log.
        return fail(std::string(kTimerRestartFailed));
    }
    logger.info("Update check interval changed", {{"interval_secs", secs}});
    return {};
}

}  // namespace

ipc::UpdateInfo update_info(const shell::UpdateOffer& offer) {
    std::optional<std::string> date;
    // The offset is fixed text, not computed, so the seconds have to be in UTC. An offer without a
    // date gives an empty field.
    if (offer.date) date = date::format("%Y-%m-%d %H:%M:%S +00:00", offer.date->seconds);
    return ipc::UpdateInfo{offer.version, offer.notes, date};
}

rt::Task<void> run_update_check_job(Services services, State state) {
    auto checked = co_await updater::check_update_on_channels(services->settings);
    if (!checked) {
        logger.debug("Update check failed", {{"error", checked.error().message}});
        co_return;
    }
    if (!*checked) {
        logger.debug("No update available");
        co_return;
    }
    const auto offer = std::move(**checked);
    logger.info("Update available, will auto-install", {{"version", offer.version}});
    // An exception from the emit callback would otherwise end the job here; a window that misses
    // the news does not stop the installation.
    try {
        if (services->emit) services->emit("update-available", ipc::encode(update_info(offer)));
    } catch (const std::exception& e) {
        logger.warn("Failed to emit update-available event", {{"error", std::string(e.what())}});
    }

    co_await state->clock().sleep_for(kAutoInstallDelay);

    // Taken after the delay, so the wait does not hold up an installation started by command. If
    // it can't be had, the job ends before the notification and before sync is touched.
    auto lock = shell::InstallLock::acquire();
    if (!lock) {
        logger.error("Auto-update download/install failed", {{"error", lock.error().message}});
        co_return;
    }
    const auto body = fmt::format("Updating to version {} — the app will restart shortly.", offer.version);
    VoidResult shown = services->notify ? services->notify(std::string(kUpdateNotificationTitle), body)
                                        : VoidResult(fail("Notifications are not available"));
    if (!shown) logger.warn("Failed to send update notification", {{"error", shown.error().message}});

    // The steps of with_sync_paused written out: a failed installation and a failed relaunch are
    // logged separately here, and the job has no result in which to return an error.
    const bool was_paused = state->cadence.sync_paused_by_user.load();
    pause_sync(*state);
    logger.info("Downloading and installing update", {{"version", offer.version}});
    auto installed = co_await install(services->settings, offer, *lock);
    if (!installed) {
        logger.error("Auto-update download/install failed", {{"error", installed.error().message}});
        restore_sync(*services, *state, was_paused);
        co_return;
    }
    logger.info("Update installed, relaunching");
    if (auto restarted = shell::restart_into_install(services->settings); !restarted) {
        logger.error("Failed to relaunch after update", {{"error", restarted.error().message}});
        restore_sync(*services, *state, was_paused);
    }
}

void register_updater_commands(ipc::Dispatcher& d) {
    using namespace ipc;
    d.handle<cmd::CheckForUpdate, UpdaterServices>([](CallContext, Services services) -> Task<Result<std::optional<UpdateInfo>>> {
        auto checked = co_await updater::check_update_on_channels(services->settings);
        if (!checked) {
            logger.warn("Update check failed", {{"error", checked.error().message}});
            co_return tl::unexpected(checked.error());
        }
        if (!*checked) co_return std::optional<UpdateInfo>();
        co_return std::optional<UpdateInfo>(update_info(**checked));
    });
    // Not a coroutine itself: it moves the shared pointers into install_update, whose frame keeps
    // them alive.
    d.handle<cmd::InstallUpdate, UpdaterServices, state::AppState>(
        [](CallContext, Services services, State state) { return install_update(std::move(services), std::move(state)); });
    d.handle<cmd::InstallStableUpdate, UpdaterServices, state::AppState>(
        [](CallContext, Services services, State state) { return install_stable_update(std::move(services), std::move(state)); });
    d.handle<cmd::GetCurrentVersion, UpdaterServices>([](const CallContext&, Services services) { return services->settings.version; });
    d.handle<cmd::GetUpdateChannel, UpdaterServices>([](const CallContext&, Services services) {
        return wire_channel(updater::detect_release_channel(services->settings.version));
    });
    d.handle<cmd::IsOnBetaVersion, UpdaterServices>(
        [](const CallContext&, Services services) { return updater::is_on_beta_version(services->settings.version); });
    d.handle<cmd::GetBetaUpdatesEnabled>([](const CallContext&) -> Result<bool> { return base::read_beta_updates_enabled(); });
    d.handle<cmd::SetBetaUpdatesEnabled>([](const CallContext&, bool enabled) { return base::write_beta_updates_enabled(enabled); });
    d.handle<cmd::GetUpdateCheckIntervalSecs>(
        [](const CallContext&) { return static_cast<std::uint32_t>(base::read_update_check_interval_secs()); });
    d.handle<cmd::GetUpdateCheckIntervalOptions>([](const CallContext&) {
        return std::vector<std::uint32_t>(base::kUpdateCheckIntervalOptions.begin(), base::kUpdateCheckIntervalOptions.end());
    });
    d.handle<cmd::SetUpdateCheckIntervalSecs, UpdaterServices, state::AppState>(
        [](const CallContext&, Services services, State state, std::uint32_t secs) {
            return set_update_check_interval(*services, *state, secs);
        });
}

}  // namespace quilta::commands
