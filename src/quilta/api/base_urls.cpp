#include "quilta/api/base_urls.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"

namespace quilta::api {
namespace {

const log::Logger logger("quilta_desktop_lib::api::config");

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The first valid value of the environment variable, then of the setting; else `fallback`.
std::string pick(std::string_view env_name, std::string_view key, std::string fallback) {
    const auto passed_over = [&](std::string_view source, std::string_view value, std::string_view reason) {
        logger.warn("Ignoring invalid service base URL",
                    {{"source", source}, {"value", value}, {"reason", reason}, {"default", fallback}});
    };
    if (const char* env = std::getenv(std::string(env_name).c_str()); env && *env) {
        if (auto problem = base_url_problem(env); !problem) return env;
        else passed_over(env_name, env, *problem);
    }
    const auto source = fmt::format("settings.json {}", key);
    if (auto stored = base::read_setting(key)) {
        if (!stored->is_string()) passed_over(source, stored->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "it is not a text");
        else if (auto problem = base_url_problem(stored->get<std::string>()); problem) passed_over(source, stored->get<std::string>(), *problem);
        else return stored->get<std::string>();
    }
    return fallback;
}

// This machine only: "localhost", 127.0.0.0/8 in dotted form, or [::1]. Plain http is accepted for
// nothing else, since tokens and the refresh exchange travel over these addresses.
bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost") || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::size_t start = 0; start <= host.size(); ++parts) {
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255)
            return false;
        start = end + 1;
    }
    return parts == 4;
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
    host = host.substr(host.find('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return "its port is not a number";
        host = host.substr(0, colon);
    }
    if (host.empty() || host.find_first_of("?#") != std::string_view::npos) return "it has no host";
    if (url.find_first_of("?#") != std::string_view::npos) return "it has a query or a fragment";
    if (!url.ends_with('/')) return "it does not end with \"/\"";
    if (iequals(scheme, "http") && !is_loopback_host(host)) return "it uses plain http for a host other than this machine";
    return std::nullopt;
}

ApiConfig configured_api_config() {
    ApiConfig config;
    config.api_base_url = pick(kApiBaseUrlEnv, base::settings_keys::kApiBaseUrl, config.api_base_url);
    config.web_base_url = pick(kWebBaseUrlEnv, base::settings_keys::kWebBaseUrl, config.web_base_url);
    logger.info("Service base URLs", {{"api_base_url", config.api_base_url}, {"web_base_url", config.web_base_url}});
    return config;
}

}  // namespace quilta::api
