#include "bugsnag/config.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/settings_store.hpp"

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

const log::Logger logger("quilta_desktop_lib::bugsnag");

bool is_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '[' || c == ']' || c == ':' || u >= 0x80;
}

std::optional<std::string> text_of(const std::optional<nlohmann::json>& v, std::string_view key,
                                   std::vector<SettingProblem>* problems) {
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (problems) problems->push_back({std::string(key), "not a text"});
    return std::nullopt;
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

ReportingSettings reporting_settings_from(const SettingInputs& in, std::vector<SettingProblem>* problems) {
    ReportingSettings out = default_reporting_settings();
    if (in.env_url) {
        if (auto ok = validate_report_url(*in.env_url)) out.notify_url = *ok;
        else if (problems) problems->push_back({kReportUrlEnvVar, ok.error().message});
    }
    if (in.env_api_key) {
        if (auto ok = validate_api_key(*in.env_api_key)) out.api_key = *in.env_api_key;
        else if (problems) problems->push_back({kReportApiKeyEnvVar, ok.error().message});
    }
    if (auto site = text_of(in.store_notifier_url, setting_keys::kNotifierUrl, problems)) {
        if (auto ok = validate_report_url(*site)) out.notifier_url = *site;
        else if (problems) problems->push_back({std::string(setting_keys::kNotifierUrl), ok.error().message});
    }
    return out;
}

ReportingSettings read_reporting_settings() {
    SettingInputs in;
    if (const char* v = std::getenv(kReportUrlEnvVar)) in.env_url = v;
    if (const char* v = std::getenv(kReportApiKeyEnvVar)) in.env_api_key = v;
    if (auto store = base::open_settings_store()) in.store_notifier_url = (*store)->get(setting_keys::kNotifierUrl);
    std::vector<SettingProblem> problems;
    auto settings = reporting_settings_from(in, &problems);
    // The value itself stays out of the log: one of them is the API key.
    for (const auto& p : problems)
        logger.warn("Invalid crash-reporting setting; using the default", {{"setting", p.key}, {"reason", p.reason}});
    return settings;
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
