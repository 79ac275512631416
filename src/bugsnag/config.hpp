// Where reports go and what every report says about this build. ReportingSettings are start-up
// settings (base/startup_settings.hpp): the endpoint and the API key from QUILTA_REPORT_URL and
// QUILTA_REPORT_API_KEY, else the build's values, never from settings.json; the notifier's site
// from settings.json, else the build's. ReportingConfig is stored once from them and read by
// every builder, the panic hook included.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/startup_settings.hpp"
#include "runtime/error.hpp"

namespace quilta::bugsnag {

inline constexpr std::chrono::milliseconds kSendTimeout{30'000};

namespace setting_names {
inline constexpr std::string_view kReportUrl = "crash_report_url";
inline constexpr std::string_view kReportApiKey = "crash_report_api_key";
inline constexpr std::string_view kNotifierUrl = "crash_report_notifier_url";  // also its settings.json key
}  // namespace setting_names
inline constexpr std::string_view kReportUrlEnvVar = "QUILTA_REPORT_URL";
inline constexpr std::string_view kReportApiKeyEnvVar = "QUILTA_REPORT_API_KEY";

struct ReportingSettings {
    std::string notify_url;    // origin of the event endpoint, ending in "/" (reports POST there)
    std::string api_key;       // 32 lowercase hexadecimal characters
    std::string notifier_url;  // the product's web site, the Notifier's url
    std::chrono::milliseconds send_timeout = kSendTimeout;
};

ReportingSettings default_reporting_settings();

// An http or https origin, optionally with "/" as its path; the normalised form ends in "/".
Result<std::string> validate_report_url(std::string_view text);
VoidResult validate_api_key(std::string_view text);

std::vector<base::StartupSettingSpec> reporting_startup_settings();
// The settings in force (the defaults for those not read).
ReportingSettings reporting_settings_from(const base::StartupSettings& settings);
// Reads the three settings on their own (and logs them), for tools and tests that set up no program.
ReportingSettings read_reporting_settings();

struct ReportingConfig {
    std::filesystem::path log_dir;
    std::filesystem::path outbox_dir;
    std::string api_key;
    std::string app_version;
    std::string release_stage;
    std::string commit;        // the build's short commit id
    std::string notifier_url;
    std::string notify_url;
    std::chrono::milliseconds send_timeout = kSendTimeout;
};

// The first call stores `config` for the life of the process; later calls change nothing and
// give false.
bool store_reporting_config(ReportingConfig config);
// The stored configuration, or null before start-up stored it.
const ReportingConfig* reporting_config();

}  // namespace quilta::bugsnag
