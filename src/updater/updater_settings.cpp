/*
 * Builds the updater's settings from its JSON configuration entry and two start-up settings, the
 * endpoint and the public key. One function describes the two settings, each with its environment
 * variable, built-in value and validator; another looks the resolved values up by the same names
 * and adds what the caller supplies. read_updater_settings runs both halves around the start-up
 * reader.
 */
#include "updater/updater_settings.hpp"

#include <optional>

#include "platform/shell/updater_plugin.hpp"

namespace quilta::updater {

std::vector<base::StartupSettingSpec> updater_startup_settings(const nlohmann::json& configured) {
    std::string configured_endpoint, configured_key;
    // The first array element is the one taken: ["a", "b"] gives "a". A missing key, an empty
    // array or a non-string element leaves the text empty instead of throwing.
    if (auto e = configured.find("endpoints"); e != configured.end() && e->is_array() && !e->empty() && e->front().is_string())
        configured_endpoint = e->front().get<std::string>();
    if (auto k = configured.find("pubkey"); k != configured.end() && k->is_string()) configured_key = k->get<std::string>();
    // Both validators run the updater's own parsers and hand back the parser's message as the
    // reason, or nullopt when the value parses.
    const auto endpoint_problem = [](std::string_view url) -> std::optional<std::string> {
        if (auto parsed = shell::parse_update_endpoint(url); !parsed) return parsed.error().message;
        return std::nullopt;
    };
    const auto key_problem = [](std::string_view key) -> std::optional<std::string> {
        if (auto parsed = shell::parse_update_public_key(key); !parsed) return parsed.error().message;
        return std::nullopt;
    };
    return {{kEndpointName, kEndpointEnvVar, {}, configured_endpoint, endpoint_problem, base::Shown::Url},
            {kPubkeyName, kPubkeyEnvVar, {}, configured_key, key_problem, base::Shown::Clear}};
}

shell::UpdaterSettings updater_settings_from(const base::StartupSettings& settings, std::string version,
                                             std::filesystem::path install_folder,
                                             std::function<VoidResult(const std::filesystem::path&)> restart) {
    shell::UpdaterSettings out;
    out.endpoint = base::startup_value(settings, kEndpointName);
    out.pubkey = base::startup_value(settings, kPubkeyName);
    out.version = std::move(version);
    out.install_folder = std::move(install_folder);
    // The architecture comes from the machine at run time, not from a setting or the caller.
    out.arch = shell::machine_name();
    out.restart = std::move(restart);
    return out;
}

shell::UpdaterSettings read_updater_settings(const nlohmann::json& configured, std::string version,
                                             std::filesystem::path install_folder,
                                             std::function<VoidResult(const std::filesystem::path&)> restart) {
    const auto specs = updater_startup_settings(configured);
    return updater_settings_from(base::read_startup_settings(specs), std::move(version), std::move(install_folder),
                                 std::move(restart));
}

}  // namespace quilta::updater
