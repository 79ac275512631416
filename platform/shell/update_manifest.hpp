// Reading a release manifest, the document a release host answers an update check with. Its bytes
// come from outside, so this reads them and nothing else (no network, no files).
#pragma once

#include <optional>
#include <string_view>

#include "platform/shell/updater.hpp"

namespace quilta::shell::detail {

// "Failed to read update manifest: {cause}".
Error manifest_error(std::string_view cause);

// The offer the manifest makes to `platform` ("linux-x86_64"), or none when `comparator` says its
// version is no update for `current`.
Result<std::optional<UpdateOffer>> read_release_manifest(std::string_view body, std::string_view platform,
                                                         const context::SemVer& current, const VersionComparator& comparator);

}  // namespace quilta::shell::detail
