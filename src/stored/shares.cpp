/*
 * Loads the internal share ids and searches them one by one; a failed load is returned as its
 * error, never as false.
 */
#include "stored/shares.hpp"

#include <algorithm>

#include "db/helpers/shares.hpp"

namespace quilta::stored {

Result<bool> is_workspace_internal_share(db::DbConnection& conn, std::string_view share_id) {
    auto internal = db::load_internal_share_ids(conn);
    if (!internal) return tl::unexpected(internal.error());
    return std::find(internal->begin(), internal->end(), share_id) != internal->end();
}

}  // namespace quilta::stored
