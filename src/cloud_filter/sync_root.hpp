// The signed-in user's sync root as the platform knows it: the identifier it is registered
// under, the registration with its properties, and two per-user marker files that tell, from one
// run to the next, that the root has moved or that the registration must be written again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_filter/icons.hpp"
#include "runtime/error.hpp"

namespace quilta::state { class AppState; }

namespace quilta::cloud_filter {

// The version of the registration's contents; a stored version other than this one makes the
// registration be written again.
inline constexpr std::uint32_t kRegistrationVersion = 4;
inline constexpr std::string_view kPathMarkerName = "sync_root_path";
inline constexpr std::string_view kVersionMarkerName = "sync_root_version";
inline constexpr std::string_view kSyncRootDisplayName = "Quilta";

struct SyncRootId {
    std::string provider_name;  // the application identifier
    std::string security_id;    // "S-1-22-1-{uid}"
    std::string account_name;   // the user's e-mail address, as given
    // "{provider}!{security id}!{account}": the id the root is registered under.
    std::string text() const;
};

Result<SyncRootId> build_sync_root_id(std::string_view account_name);

// The marker file `name` of `user_id`: "{application data}/{user id}/{name}". A user id that
// cannot stand as one folder name is refused.
Result<std::filesystem::path> marker_path(std::string_view user_id, std::string_view name);

// Marker contents as read: the text with leading and trailing Unicode white space removed; none
// when it is not valid UTF-8.
std::optional<std::string> marker_text(std::string_view bytes);
// An unsigned 32-bit decimal with at most one leading '+'; anything else gives none.
std::optional<std::uint32_t> parse_registration_version(std::string_view text);
// Component-wise path equality: doubled or trailing separators make no difference, names are
// compared exactly.
bool same_root_path(std::string_view a, std::string_view b);
// The path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// Run on every mount: stages the icons, records a moved root (requesting a full walk), and
// registers the root (again when the version marker is not current). Only the registration's
// errors fail it; marker and icon failures are logged.
VoidResult ensure_registered(state::AppState& app, const IconLocations& icons, std::string_view user_id,
                             std::string_view account_name);
// Unregisters and deletes the version marker, so that the next ensure_registered registers
// afresh. The path marker stays.
VoidResult unregister_and_clear(std::string_view user_id, std::string_view account_name);
// Creates the root folder and registers it, unless its id is registered already.
VoidResult register_sync_root(std::string_view user_id, std::string_view account_name);
// Unregisters the id, unless nothing is registered under it.
VoidResult unregister_sync_root(std::string_view account_name);

}  // namespace quilta::cloud_filter
