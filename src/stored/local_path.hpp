// The local path the mount shows for a stored item: its folder chain walked up to the container,
// the names joined under the sync root. Reads rows on the caller's connection (inside its
// transaction, when it holds one) and caches nothing, so a path reflects the rows as they stand.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cloud_filter/identity.hpp"
#include "db/connection.hpp"
#include "skyvane/errors.hpp"

namespace quilta::stored {

// The most identities one walk visits, the starting one included.
inline constexpr std::size_t MAX_DEPTH = 128;

// The folder that holds every visible external share under the root.
inline constexpr std::string_view kSharesDirName = "Shared with me";

// The absolute path of `identity` under default_sync_root_path(). Errors: "identifier not found:
// {}" naming the identity visited when a row was missing or unreadable ("ws:{} (no org)",
// "share:{} (not a visible external share)", "{start} — folder chain exceeded MAX_DEPTH=128"),
// a failed share-list load unchanged, or a name that cannot be a path component.
skyvane::ProviderResult<std::filesystem::path> resolve_node_local_path(db::DbConnection& conn,
                                                                      const cloud_filter::PlaceholderIdentity& identity);

// `root` with `leaf_first_names` appended root-most first; refuses a name the local file system
// cannot hold, and a result that would leave `root`.
skyvane::ProviderResult<std::filesystem::path> build_path_under_root(const std::filesystem::path& root,
                                                                    std::span<const std::string> leaf_first_names);

// `base` with `name` appended as one component, or the reason the name cannot be one.
tl::expected<std::filesystem::path, std::string> join_name_component(const std::filesystem::path& base,
                                                                     std::string_view name);

}  // namespace quilta::stored
