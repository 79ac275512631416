/*
 * Looks for an application update on the release channels that fit the running build. An alpha
 * build asks the alpha endpoint only; other builds ask the stable one, and the beta one beside it
 * when beta updates are on. Channel endpoints are derived from the configured stable address, and
 * each check's outcome is logged before it is used. When both channels make an offer, the newer
 * version wins, with stable preferred in doubt.
 */
#include "updater/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"

namespace quilta::updater {
namespace {

const log::Logger logger("quilta_desktop_lib::updater");

using CheckResult = Result<std::optional<shell::UpdateOffer>>;

constexpr std::string_view kDesktopSegment = "/desktop/";

std::string_view endpoint_word(ReleaseChannel channel) {
    switch (channel) {
        case ReleaseChannel::Stable: return "Stable";
        case ReleaseChannel::Beta: return "Beta";
        case ReleaseChannel::Alpha: return "Alpha";
    }
    // Reached only by a value outside the enumerators; the switch has no default branch.
    return "Stable";
}

// The outcome's log line; a failed check counts as no offer from here on.
std::optional<shell::UpdateOffer> log_outcome(ReleaseChannel channel, const CheckResult& outcome) {
    const auto word = endpoint_word(channel);
    if (!outcome) {
        logger.warn(fmt::format("{} endpoint check failed", word), {{"error", outcome.error().message}});
        return std::nullopt;
    }
    if (*outcome) logger.info(fmt::format("{} endpoint returned update", word), {{"version", (*outcome)->version}});
    else logger.info(fmt::format("{} endpoint returned no update", word));
    return *outcome;
}

// An alpha build, or beta off: one endpoint, whose failure is the answer.
rt::Task<CheckResult> check_one(const shell::UpdaterSettings& settings, ReleaseChannel channel, std::string url) {
    // The given address is set on the builder explicitly, so the same function serves the alpha
    // and the stable endpoint.
    auto updater = shell::UpdaterBuilder(settings).endpoints({std::move(url)}).build();
    if (!updater) co_return tl::unexpected(updater.error());
    auto outcome = co_await updater->check();
    auto offer = log_outcome(channel, outcome);
    // log_outcome has already turned the failure into an empty offer, so the error must be taken
    // from the outcome, or a failed check would read as "no update".
    if (!outcome) co_return tl::unexpected(outcome.error());
    co_return offer;
}

shell::UpdateOffer newer_of(shell::UpdateOffer stable, shell::UpdateOffer beta) {
    auto s = context::parse_semver(stable.version);
    auto b = context::parse_semver(beta.version);
    // Beta must be strictly newer: stable 1.4.0 against beta 1.5.0 gives beta, while equal
    // versions give stable. A version that does not parse, on either side, also gives stable.
    if (s && b && context::compare_semver(*b, *s) > 0) {
        logger.info("Selecting beta update (newer than stable)", {{"version", beta.version}});
        return beta;
    }
    logger.info("Selecting stable update", {{"version", stable.version}});
    return stable;
}

// The updaters are taken by value so that they live in this coroutine's frame until both checks
// have ended.
rt::Task<std::pair<CheckResult, CheckResult>> check_side_by_side(shell::Updater first, shell::Updater second) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // The deferred token starts nothing yet; both checks are launched by the wait on the group, on
    // this coroutine's executor.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, first.check(), asio::deferred),
                                                         asio::co_spawn(ex, second.check(), asio::deferred));
    // Waiting for all means the first check to end does not cancel the other. The result holds the
    // completion order at 0, then exception and value of the first check at 1 and 2, and of the
    // second at 3 and 4.
    auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
    // Exceptions are looked at before the values are moved out. If both checks threw, the first
    // one's exception is the one passed on.
    if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
    if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
    co_return std::pair{std::move(std::get<2>(done)), std::move(std::get<4>(done))};
}

// Beta on: both manifests side by side; a failure of either only loses its offer.
rt::Task<CheckResult> check_stable_and_beta(const shell::UpdaterSettings& settings) {
    auto beta_url = channel_endpoint(settings.endpoint, ReleaseChannel::Beta);
    // Failing to derive the beta address or to build either updater ends the whole check with an
    // error, since no request has been made yet.
    if (!beta_url) co_return tl::unexpected(beta_url.error());
    logger.info("Beta updates enabled, checking both stable and beta endpoints", {{"beta_endpoint", *beta_url}});
    // No endpoint is set here, so the builder works from the settings alone.
    auto stable = shell::UpdaterBuilder(settings).build();
    if (!stable) co_return tl::unexpected(stable.error());
    auto beta = shell::UpdaterBuilder(settings).endpoints({*beta_url}).build();
    if (!beta) co_return tl::unexpected(beta.error());

    auto both = check_side_by_side(*stable, *beta);
    auto outcomes = co_await std::move(both);
    auto stable_offer = log_outcome(ReleaseChannel::Stable, outcomes.first);
    auto beta_offer = log_outcome(ReleaseChannel::Beta, outcomes.second);
    if (stable_offer && beta_offer) co_return newer_of(std::move(*stable_offer), std::move(*beta_offer));
    // At most one offer is left. If both checks failed, the result is a successful "no update",
    // and the failures show only in the log.
    co_return stable_offer ? stable_offer : beta_offer;
}

}  // namespace

// Alpha is tested first, so a version holding both tags counts as alpha. An "-rc" version matches
// neither and is Stable: 2.0.0-rc.1 gives Stable here although is_on_beta_version answers true for
// it.
ReleaseChannel detect_release_channel(std::string_view version) {
    if (version.find("-alpha") != std::string_view::npos) return ReleaseChannel::Alpha;
    if (version.find("-beta") != std::string_view::npos) return ReleaseChannel::Beta;
    return ReleaseChannel::Stable;
}

// Wider than the channel test: any of the three pre-release tags is enough, wherever it stands in
// the version.
bool is_on_beta_version(std::string_view version) {
    for (std::string_view tag : {"-beta", "-alpha", "-rc"})
        if (version.find(tag) != std::string_view::npos) return true;
    return false;
}

Result<std::string> channel_endpoint(std::string_view stable_endpoint, ReleaseChannel channel) {
    // The stable address is returned as it came, without being parsed.
    if (channel == ReleaseChannel::Stable) return std::string(stable_endpoint);
    auto at = stable_endpoint.find(kDesktopSegment);
    if (at == std::string_view::npos)
        return fail(fmt::format("Failed to parse update endpoint {}: it has no {} segment", stable_endpoint, kDesktopSegment));
    std::string url(stable_endpoint);
    // Inserts just behind the first "/desktop/", whose closing slash is already there, so
    // "/desktop/latest.json" becomes "/desktop/beta/latest.json". The search has to succeed first,
    // as the insert position is computed from it.
    url.insert(at + kDesktopSegment.size(), channel == ReleaseChannel::Beta ? "beta/" : "alpha/");
    if (auto parsed = shell::parse_update_endpoint(url); !parsed) return tl::unexpected(parsed.error());
    return url;
}

rt::Task<CheckResult> check_update_on_channels(const shell::UpdaterSettings& settings) {
    // Decided before the beta setting is read, so that setting has no effect on an alpha build.
    if (detect_release_channel(settings.version) == ReleaseChannel::Alpha) {
        auto alpha = channel_endpoint(settings.endpoint, ReleaseChannel::Alpha);
        if (!alpha) co_return tl::unexpected(alpha.error());
        logger.info("Alpha build — checking the alpha endpoint only", {{"alpha_endpoint", *alpha}});
        co_return co_await check_one(settings, ReleaseChannel::Alpha, *alpha);
    }

    const bool beta_enabled = base::read_beta_updates_enabled();
    logger.info("Checking for updates", {{"beta_enabled", beta_enabled}});
    if (!beta_enabled) {
        logger.info("Checking stable endpoint only");
        co_return co_await check_one(settings, ReleaseChannel::Stable, settings.endpoint);
    }

    co_return co_await check_stable_and_beta(settings);
}

}  // namespace quilta::updater
