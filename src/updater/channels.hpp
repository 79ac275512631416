// Release channels and the channel-aware update check. A build's channel follows from its version
// text alone, by the same rule that decides where a build is published; the check asks the
// manifests that fit the build and the user's beta preference and gives at most one offer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/updater.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::updater {

enum class ReleaseChannel { Stable, Beta, Alpha };

// "-alpha" anywhere wins over "-beta"; any other pre-release ("-rc") is stable.
ReleaseChannel detect_release_channel(std::string_view version);

// Whether the version is a pre-release in the user's sense: "-beta", "-alpha" or "-rc".
bool is_on_beta_version(std::string_view version);

// The channel's manifest URL: the stable endpoint with "beta/" or "alpha/" after its "/desktop/".
Result<std::string> channel_endpoint(std::string_view stable_endpoint, ReleaseChannel channel);

// An error text, no offer, or one offer. Reads the version, the preference and the endpoint afresh
// on every call and shares nothing between calls.
rt::Task<Result<std::optional<shell::UpdateOffer>>> check_update_on_channels(const shell::UpdaterSettings& settings);

}  // namespace quilta::updater
