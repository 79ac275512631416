#include "bugsnag/config.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#ifndef QUILTA_REPORT_URL_DEFAULT
#define QUILTA_REPORT_URL_DEFAULT "https://notify.bugsnag.com/"
#endif
#ifndef QUILTA_REPORT_API_KEY_DEFAULT
#define QUILTA_REPORT_API_KEY_DEFAULT "00000000000000000000000000000000"
#endif
#ifndef QUILTA_NOTIFIER_URL_DEFAULT
#define QUILTA_NOTIFIER_URL_DEFAULT "https://quilta.com"
#endif

namespace quilta::bugsnag {
namespace {

bool is_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '[' || c == ']' || c == ':' || u >= 0x80;
}

std::atomic<const ReportingConfig*> g_config{nullptr};

}  // namespace

ReportingSettings default_reporting_settings() {
    return {QUILTA_REPORT_URL_DEFAULT, QUILTA_REPORT_API_KEY_DEFAULT, QUILTA_NOTIFIER_URL_DEFAULT, kSendTimeout};
}

Result<std::string> validate_report_url(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://")) rest = text.substr(8);
    else if (text.starts_with("http://")) rest = text.substr(7);
    else return fail("not an absolute http or https URL");
    std::string_view host = rest;
    if (!host.empty() && host.back() == '/') host.remove_suffix(1);
    if (host.empty()) return fail("no host");
    for (char c : host) {
        if (c == '/' || c == '?' || c == '#') return fail("has a path, query or fragment");
        if (c == '@') return fail("has user information");
        if (!is_host_char(c)) return fail("invalid host character");
    }
    if (host.front() == ':' || host.back() == ':') return fail("invalid port");
    return std::string(text.substr(0, text.size() - rest.size())) + std::string(host) + "/";
}

VoidResult validate_api_key(std::string_view text) {
    if (text.size() != 32) return fail("not 32 characters");
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("not lowercase hexadecimal");
    return {};
}

std::vector<base::StartupSettingSpec> reporting_startup_settings() {
    const auto defaults = default_reporting_settings();
    const auto url_problem = [](std::string_view text) -> std::optional<std::string> {
        if (auto ok = validate_report_url(text); !ok) return ok.error().message;
        return std::nullopt;
    };
    const auto key_problem = [](std::string_view text) -> std::optional<std::string> {
        if (auto ok = validate_api_key(text); !ok) return ok.error().message;
        return std::nullopt;
    };
    // Where reports go and the key they carry are trust anchors: reports hold logs, file names and
    // the user's e-mail address. The site a report names is not.
    return {{setting_names::kReportUrl, kReportUrlEnvVar, {}, defaults.notify_url, url_problem, base::Shown::Url},
            {setting_names::kReportApiKey, kReportApiKeyEnvVar, {}, defaults.api_key, key_problem, base::Shown::Secret},
            {setting_names::kNotifierUrl, {}, setting_names::kNotifierUrl, defaults.notifier_url, url_problem, base::Shown::Url}};
}

ReportingSettings reporting_settings_from(const base::StartupSettings& settings) {
    ReportingSettings out = default_reporting_settings();
    if (auto url = validate_report_url(base::startup_value(settings, setting_names::kReportUrl, out.notify_url))) out.notify_url = *url;
    out.api_key = base::startup_value(settings, setting_names::kReportApiKey, out.api_key);
    out.notifier_url = base::startup_value(settings, setting_names::kNotifierUrl, out.notifier_url);
    return out;
}

ReportingSettings read_reporting_settings() {
    const auto specs = reporting_startup_settings();
    return reporting_settings_from(base::read_startup_settings(specs));
}

bool store_reporting_config(ReportingConfig config) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (g_config.load()) return false;
    // Kept for the life of the process: the panic hook may read it on any thread until the end.
    g_config.store(new ReportingConfig(std::move(config)));
    return true;
}

const ReportingConfig* reporting_config() { return g_config.load(); }

}  // namespace quilta::bugsnag
