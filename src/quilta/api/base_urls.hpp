// Where the service is: the API and web base URLs. Read once at start, from the environment
// (QUILTA_API_BASE_URL, QUILTA_WEB_BASE_URL, for tests and staging) before the settings store
// ("api_base_url", "web_base_url" of settings.json), else ApiConfig's defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quilta/api/context.hpp"

namespace quilta::api {

inline constexpr std::string_view kApiBaseUrlEnv = "QUILTA_API_BASE_URL";
inline constexpr std::string_view kWebBaseUrlEnv = "QUILTA_WEB_BASE_URL";

// Why `url` cannot be a base URL, or none: paths are appended to it, so it must be an absolute
// https URL with a host, without query or fragment, ending with "/"; plain http only for a
// loopback host (tests, the fake service), since bearer tokens travel to it.
std::optional<std::string> base_url_problem(std::string_view url);

// ApiConfig with both base URLs taken from the first source that holds a valid one; a source
// holding an invalid value is logged (warn, with the reason) and passed over.
ApiConfig configured_api_config();

}  // namespace quilta::api
