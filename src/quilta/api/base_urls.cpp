/*
 * Checks and supplies the two base URLs the API client builds its requests on. base_url_settings
 * describes each setting with its environment name, default and check; reading those specs gives
 * StartupSettings, from which api_config_from fills an ApiConfig. base_url_problem returns the
 * first problem it finds, so later tests rely on what earlier ones ruled out.
 */
#include "quilta/api/base_urls.hpp"

#include <cctype>
#include <string>

#include "base/settings.hpp"
#include "base/url_text.hpp"

namespace quilta::api {
namespace {

// ASCII letters compare without case, so "HTTPS" is accepted as a scheme. The casts matter:
// std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}


}  // namespace

std::optional<std::string> base_url_problem(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return "it holds white space, a control character or a byte outside ASCII";
    const auto scheme_end = url.find("://");
    const auto scheme = url.substr(0, scheme_end);
    if (scheme_end == std::string_view::npos || !(iequals(scheme, "http") || iequals(scheme, "https")))
        return "it is not an absolute http or https URL";
    const auto rest = url.substr(scheme_end + 3);
    auto host = rest.substr(0, rest.find('/'));
    // Cuts off user information up to the last "@", so that the host tests see the real host.
    host = host.substr(host.find('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
    // A colon inside brackets belongs to an IPv6 address. "[::1]:8080" gives port 8080, while in
    // "[::1]" a "]" follows the last colon, so no port is cut off.
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return "its port is not a number";
        host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of("?#") != std::string_view::npos) return "it has no host";
    if (url.find_first_of("?#") != std::string_view::npos) return "it has a query or a fragment";
    if (!url.ends_with('/')) return "it does not end with \"/\"";
    // Comes last because it needs the bare host, with user information and port already removed.
    if (iequals(scheme, "http") && !base::is_loopback_host(host)) return "it uses plain http for a host other than this machine";
    return std::nullopt;
}

std::vector<base::StartupSettingSpec> base_url_settings() {
    const ApiConfig defaults;
    const auto check = [](std::string_view url) { return base_url_problem(url); };
    return {{base::settings_keys::kApiBaseUrl, kApiBaseUrlEnv, base::settings_keys::kApiBaseUrl, defaults.api_base_url, check,
             base::Shown::Url},
            {base::settings_keys::kWebBaseUrl, kWebBaseUrlEnv, base::settings_keys::kWebBaseUrl, defaults.web_base_url, check,
             base::Shown::Url}};
}

ApiConfig api_config_from(const base::StartupSettings& settings) {
    ApiConfig config;
    // The default already in `config` serves as the fallback value.
    config.api_base_url = base::startup_value(settings, base::settings_keys::kApiBaseUrl, config.api_base_url);
    config.web_base_url = base::startup_value(settings, base::settings_keys::kWebBaseUrl, config.web_base_url);
    return config;
}

ApiConfig configured_api_config() {
    const auto specs = base_url_settings();
    return api_config_from(base::read_startup_settings(specs));
}

}  // namespace quilta::api
