// Share resolution the local handlers and the provider ask of the stored tree.
#pragma once

#include <string_view>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::stored {

// Whether the share lies inside a joined workspace (read afresh each call).
Result<bool> is_workspace_internal_share(db::DbConnection& conn, std::string_view share_id);

}  // namespace quilta::stored
