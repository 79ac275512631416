// Where the service is: the API and web base URLs, start-up settings (base/startup_settings.hpp):
// QUILTA_API_BASE_URL, QUILTA_WEB_BASE_URL, then "api_base_url", "web_base_url" of settings.json,
// then ApiConfig's defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/startup_settings.hpp"
#include "quilta/api/context.hpp"

namespace quilta::api {

inline constexpr std::string_view kApiBaseUrlEnv = "QUILTA_API_BASE_URL";
inline constexpr std::string_view kWebBaseUrlEnv = "QUILTA_WEB_BASE_URL";

// Why `url` cannot be a base URL, or none: paths are appended to it, so it must be an absolute
// https URL with a host, without query or fragment, ending with "/"; plain http only for a
// loopback host (tests, the fake service), since bearer tokens travel to it.
std::optional<std::string> base_url_problem(std::string_view url);

std::vector<base::StartupSettingSpec> base_url_settings();
// ApiConfig with the base URLs in force (the defaults for those not read).
ApiConfig api_config_from(const base::StartupSettings& settings);
// Reads the two settings on their own (and logs them), for tools and tests that set up no program.
ApiConfig configured_api_config();

}  // namespace quilta::api
