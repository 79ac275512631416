// What the folder a placeholder is moved into stands for: the parent a move's job names, the
// value the moved row's parent takes, and the container. The rename check and the rename
// handling both ask it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.hpp"
#include "skyvane/errors.hpp"

namespace quilta::cloud_filter {

struct DestinationParent {
    std::string parent_id;        // what a move's job names: a server id, a temp id, or "root"
    std::string local_parent_id;  // the row's folder id, or the container id at its top
    std::string container_id;
    std::string container_type;   // "workspace" or "share"
    bool parent_is_pending_mkdir = false;
    bool operator==(const DestinationParent&) const = default;
};

// The folder or container the placeholder at `parent_path` stands for; none for anything that
// cannot hold an item (the root, an organisation, "Shared with me", a file, a plain folder).
skyvane::ProviderResult<std::optional<DestinationParent>> resolve_destination_parent(
    db::DbConnection& conn, const std::filesystem::path& parent_path);

// (parent id for a move's job, whether that parent still waits for its mkdir).
skyvane::ProviderResult<std::pair<std::string, bool>> choose_destination_parent_id(
    const std::optional<std::string>& server_id, std::string_view local_id, std::string_view label);

}  // namespace quilta::cloud_filter
