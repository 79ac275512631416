// Where reports go and what every report says about this build. ReportingSettings are read at
// start-up: the endpoint and the API key from QUILTA_REPORT_URL and QUILTA_REPORT_API_KEY, else the
// build's values (never from the settings store, which the page writes: reports carry logs and the
// user's e-mail address); the notifier's site may come from the store. ReportingConfig is stored
// once from them and read by every builder, the panic hook included.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace quilta::bugsnag {

inline constexpr std::chrono::milliseconds kSendTimeout{30'000};

namespace setting_keys {
inline constexpr std::string_view kNotifierUrl = "crash_report_notifier_url";
}  // namespace setting_keys
inline constexpr const char* kReportUrlEnvVar = "QUILTA_REPORT_URL";
inline constexpr const char* kReportApiKeyEnvVar = "QUILTA_REPORT_API_KEY";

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

// The values as found (none: not set).
struct SettingInputs {
    std::optional<std::string> env_url, env_api_key;
    std::optional<nlohmann::json> store_notifier_url;
};
struct SettingProblem {
    std::string key;
    std::string reason;
};
// Invalid values fall back to the default, each with a problem naming the key and the reason.
ReportingSettings reporting_settings_from(const SettingInputs& in, std::vector<SettingProblem>* problems = nullptr);

// From the environment and "settings.json"; invalid values are logged and replaced by defaults.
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
