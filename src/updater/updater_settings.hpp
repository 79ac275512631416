// Where the updater's endpoint and signing key come from: start-up settings
// (base/startup_settings.hpp) with an override only through the environment (QUILTA_UPDATE_URL,
// QUILTA_UPDATE_PUBKEY, for tests and a test release host), else the configuration the program was
// built with. Never settings.json: the page writes that file, and these two decide what code runs
// here. A value that cannot be used is logged with its reason and the build's value is taken.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/startup_settings.hpp"
#include "platform/shell/updater.hpp"

namespace quilta::updater {

inline constexpr std::string_view kEndpointName = "update_endpoint";
inline constexpr std::string_view kPubkeyName = "update_pubkey";
inline constexpr std::string_view kEndpointEnvVar = "QUILTA_UPDATE_URL";
inline constexpr std::string_view kPubkeyEnvVar = "QUILTA_UPDATE_PUBKEY";

// `configured` is the configuration's "updater" plugin entry ({"endpoints", "pubkey"}).
std::vector<base::StartupSettingSpec> updater_startup_settings(const nlohmann::json& configured);

// The updater's settings with the endpoint and key in force.
shell::UpdaterSettings updater_settings_from(const base::StartupSettings& settings, std::string version,
                                             std::filesystem::path install_folder,
                                             std::function<VoidResult(const std::filesystem::path&)> restart);

// Reads the two settings on their own (and logs them), for tests that set up no program.
shell::UpdaterSettings read_updater_settings(const nlohmann::json& configured, std::string version,
                                             std::filesystem::path install_folder,
                                             std::function<VoidResult(const std::filesystem::path&)> restart);

}  // namespace quilta::updater
