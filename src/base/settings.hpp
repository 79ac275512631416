// The keys of "settings.json", their defaults, the lenient readers and the validating writers.
// Readers open the store on every call (no caching) and fall back to the key's default on any
// problem; writers validate, set, then save, reporting "Failed to open store: {}" or
// "Failed to save store: {}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/settings_store.hpp"
#include "runtime/error.hpp"

namespace quilta::base {

namespace settings_keys {
inline constexpr std::string_view kMaxConcurrentUploads = "max_concurrent_uploads";
inline constexpr std::string_view kLogLevel = "log_level";
inline constexpr std::string_view kLogRetentionDays = "log_retention_days";
inline constexpr std::string_view kAutostartInitialized = "autostart_initialized";
inline constexpr std::string_view kUpdateCheckIntervalSecs = "update_check_interval_secs";
inline constexpr std::string_view kBetaUpdates = "beta_updates";
// The service's addresses (absolute http or https URLs ending with "/").
inline constexpr std::string_view kApiBaseUrl = "api_base_url";
inline constexpr std::string_view kWebBaseUrl = "web_base_url";
// Written and read by the front end only.
inline constexpr std::string_view kTheme = "theme";
inline constexpr std::string_view kSidebarOpen = "sidebar-open";
inline constexpr std::string_view kSettingsExpandedGroup = "settings-expanded-group";
inline constexpr std::string_view kSettingsExpandedGroupsOld = "settings-expanded-groups";
}  // namespace settings_keys

// Whether `key` is one of the front end's own keys, the only ones the page may set or remove:
// everything else in the file is read by the program at start-up and is not the page's to change.
bool is_front_end_key(std::string_view key);

inline constexpr std::uint32_t kMinConcurrentUploads = 1;
inline constexpr std::uint32_t kMaxConcurrentUploads = 16;
inline constexpr std::uint32_t kDefaultConcurrentUploads = 4;

inline constexpr std::array<std::uint32_t, 4> kLogRetentionDaysOptions{3, 7, 14, 30};
inline constexpr std::uint32_t kDefaultLogRetentionDays = 3;

inline constexpr std::array<std::uint64_t, 4> kUpdateCheckIntervalOptions{3600, 14400, 43200, 86400};
inline constexpr std::uint64_t kDefaultUpdateCheckIntervalSecs = 14400;

// The value as a non-negative JSON integer; floating-point numbers, texts and negatives give none.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);

// The lenient reading rules, on a value already taken from the store (none: key absent).
std::uint32_t max_concurrent_uploads_from(const std::optional<nlohmann::json>& value);  // 0 -> 1, > 16 -> 16
std::uint32_t log_retention_days_from(const std::optional<nlohmann::json>& value);
std::uint64_t update_check_interval_secs_from(const std::optional<nlohmann::json>& value);
bool beta_updates_from(const std::optional<nlohmann::json>& value);

// Readers over "settings.json".
// The stored value of `key`; none when it is absent or the store cannot be opened.
std::optional<nlohmann::json> read_setting(std::string_view key);
std::uint32_t read_max_concurrent_uploads();
std::uint64_t read_update_check_interval_secs();
bool read_beta_updates_enabled();
// Whether `autostart_initialized` is present (any value counts); the store's error when it cannot
// be opened.
Result<bool> read_autostart_initialized();

// Opens "settings.json", sets `key` and saves, with the writers' error texts.
VoidResult write_setting(std::string_view key, nlohmann::json value);

// Writers (validation first; nothing is stored on refusal).
VoidResult write_max_concurrent_uploads(std::uint32_t value);  // "Concurrency must be between 1 and 16"
VoidResult write_update_check_interval_secs(std::uint64_t secs);  // "Unsupported update check interval: {}s"
VoidResult write_beta_updates_enabled(bool enabled);
VoidResult write_autostart_initialized();  // sets true

}  // namespace quilta::base
