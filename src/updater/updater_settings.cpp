#include "updater/updater_settings.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "platform/shell/updater_plugin.hpp"

namespace quilta::updater {
namespace {

const log::Logger logger("quilta_desktop_lib::updater");

struct Source {
    std::string_view name;
    std::optional<std::string> value;
};

std::optional<std::string> env_text(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The first source whose value `check` accepts; the configured one is taken as it is.
template <class Check>
std::string first_usable(std::string_view what, const std::vector<Source>& sources, std::string configured, Check check) {
    for (const auto& source : sources) {
        if (!source.value) continue;
        auto usable = check(*source.value);
        if (usable) return *source.value;
        logger.warn("Ignoring unusable updater setting", {{"setting", what}, {"source", source.name}, {"error", usable.error().message}});
    }
    return configured;
}

}  // namespace

shell::UpdaterSettings read_updater_settings(const nlohmann::json& configured, std::string version,
                                             std::filesystem::path install_folder,
                                             std::function<VoidResult(const std::filesystem::path&)> restart) {
    std::string configured_endpoint, configured_key;
    if (auto e = configured.find("endpoints"); e != configured.end() && e->is_array() && !e->empty() && e->front().is_string())
        configured_endpoint = e->front().get<std::string>();
    if (auto k = configured.find("pubkey"); k != configured.end() && k->is_string()) configured_key = k->get<std::string>();

    shell::UpdaterSettings settings;
    settings.endpoint = first_usable("endpoint",
                                     {{kEndpointEnvVar, env_text(kEndpointEnvVar)}},
                                     configured_endpoint, [](const std::string& url) { return shell::parse_update_endpoint(url); });
    settings.pubkey = first_usable("pubkey", {{kPubkeyEnvVar, env_text(kPubkeyEnvVar)}},
                                   configured_key, [](const std::string& key) -> VoidResult {
                                       auto parsed = shell::parse_update_public_key(key);
                                       if (!parsed) return tl::unexpected(parsed.error());
                                       return {};
                                   });
    settings.version = std::move(version);
    settings.install_folder = std::move(install_folder);
    settings.arch = shell::machine_name();
    settings.restart = std::move(restart);
    return settings;
}

}  // namespace quilta::updater
