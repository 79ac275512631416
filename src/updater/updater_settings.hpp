// Where the updater's endpoint and signing key come from. Both are read once at start-up: the
// environment first (for tests and staging), then the configuration the program was built with.
// Never the settings store: the page writes that file, and these two decide what code runs here.
// A value that cannot be used is logged with its reason and the build's value is taken, so a bad
// setting never leaves the program without updates.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/updater.hpp"

namespace quilta::updater {

inline constexpr std::string_view kEndpointEnvVar = "QUILTA_UPDATE_URL";
inline constexpr std::string_view kPubkeyEnvVar = "QUILTA_UPDATE_PUBKEY";

// `configured` is the configuration's "updater" plugin entry ({"endpoints", "pubkey"}).
shell::UpdaterSettings read_updater_settings(const nlohmann::json& configured, std::string version,
                                             std::filesystem::path install_folder,
                                             std::function<VoidResult(const std::filesystem::path&)> restart);

}  // namespace quilta::updater
