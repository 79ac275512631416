/*
 * Reads and writes single settings through the process's shared store of the settings file. Most
 * reads run in two steps: read_setting fetches the raw JSON, then a conversion function turns it
 * into a usable value, clamping it or taking the default when it does not fit. Writing goes the
 * other way: a number outside the permitted values is refused first, then write_setting changes
 * the store and saves it.
 */
#include "base/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quilta::base {

namespace keys = settings_keys;

namespace {

// The elements widen to 64 bits for the comparison, so 4294967299 does not pass for 3 as it would
// after a cast to 32 bits.
template <class T, std::size_t N>
bool one_of(const std::array<T, N>& options, std::uint64_t v) {
    return std::find(options.begin(), options.end(), v) != options.end();
}

}  // namespace

bool is_front_end_key(std::string_view key) {
    return key == keys::kTheme || key == keys::kSidebarOpen || key == keys::kSettingsExpandedGroup ||
           key == keys::kSettingsExpandedGroupsOld;
}

std::optional<nlohmann::json> read_setting(std::string_view key) {
    auto store = open_settings_store();
    if (!store) return std::nullopt;
    return (*store)->get(key);
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A value built from a signed int is held as a signed integer even when it is not negative;
    // the unsigned test alone would miss it.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::uint32_t max_concurrent_uploads_from(const std::optional<nlohmann::json>& value) {
    auto n = value ? json_unsigned(*value) : std::nullopt;
    if (!n) return kDefaultConcurrentUploads;
    // Clamped at 64 bits, before the cast: 4294967296 gives 16, where casting first would give 0
    // and then 1.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, kMinConcurrentUploads, kMaxConcurrentUploads));
}

std::uint32_t log_retention_days_from(const std::optional<nlohmann::json>& value) {
    auto n = value ? json_unsigned(*value) : std::nullopt;
    // No rounding to a nearby option: 7 stays 7, but 8 gives the default 3.
    return n && one_of(kLogRetentionDaysOptions, *n) ? static_cast<std::uint32_t>(*n) : kDefaultLogRetentionDays;
}

std::uint64_t update_check_interval_secs_from(const std::optional<nlohmann::json>& value) {
    auto n = value ? json_unsigned(*value) : std::nullopt;
    return n && one_of(kUpdateCheckIntervalOptions, *n) ? *n : kDefaultUpdateCheckIntervalSecs;
}

// Only a JSON true enables them; 1 and "true" read as false.
bool beta_updates_from(const std::optional<nlohmann::json>& value) { return value && value->is_boolean() && value->get<bool>(); }

std::uint32_t read_max_concurrent_uploads() { return max_concurrent_uploads_from(read_setting(keys::kMaxConcurrentUploads)); }

std::uint64_t read_update_check_interval_secs() { return update_check_interval_secs_from(read_setting(keys::kUpdateCheckIntervalSecs)); }

bool read_beta_updates_enabled() { return beta_updates_from(read_setting(keys::kBetaUpdates)); }

Result<bool> read_autostart_initialized() {
    auto store = open_settings_store();
    // Passed on rather than defaulted, so a caller can tell an unopened store from a missing key.
    if (!store) return tl::unexpected(store.error());
    return (*store)->has(keys::kAutostartInitialized);
}

VoidResult write_setting(std::string_view key, nlohmann::json value) {
    auto store = open_settings_store();
    if (!store) return fail(fmt::format("Failed to open store: {}", store.error().message));
    (*store)->set(std::string(key), std::move(value));
    // A failed save leaves the new value in the shared store, so later reads in this process still
    // see it.
    if (auto saved = (*store)->save(); !saved) return fail(fmt::format("Failed to save store: {}", saved.error().message));
    return {};
}

VoidResult write_max_concurrent_uploads(std::uint32_t value) {
    if (value < kMinConcurrentUploads || value > kMaxConcurrentUploads)
        return fail(fmt::format("Concurrency must be between {} and {}", kMinConcurrentUploads, kMaxConcurrentUploads));
    return write_setting(keys::kMaxConcurrentUploads, value);
}

VoidResult write_update_check_interval_secs(std::uint64_t secs) {
    if (!one_of(kUpdateCheckIntervalOptions, secs)) return fail(fmt::format("Unsupported update check interval: {}s", secs));
    return write_setting(keys::kUpdateCheckIntervalSecs, secs);
}

VoidResult write_beta_updates_enabled(bool enabled) { return write_setting(keys::kBetaUpdates, enabled); }

VoidResult write_autostart_initialized() { return write_setting(keys::kAutostartInitialized, true); }

}  // namespace quilta::base
