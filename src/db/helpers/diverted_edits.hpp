// The edits of a file that the conflict guard saved beside it as conflicted copies instead of
// placing them over it: their bytes are at the service already, so a refresh of the file that
// finds them still on disk takes the service's version without keeping them a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"

namespace quilta::db {

// `container_type` is "workspace" or "share", `node_id` the file's server id, `sha384` the
// digest of the copy's bytes (any case).
VoidResult record_diverted_edit(DbConnection& conn, std::string_view container_type, std::string_view node_id,
                                std::string_view sha384, std::string_view copy_name, WallTime now = wall_now());
struct DivertedEdit {
    std::string sha384;  // lower case
    std::string copy_name;
};
// The file's edits saved as copies, oldest first.
Result<std::vector<DivertedEdit>> load_diverted_edits(DbConnection& conn, std::string_view container_type,
                                                      std::string_view node_id);
// Forgets the file's copies once its own refresh has settled them.
Result<std::int64_t> forget_diverted_edits(DbConnection& conn, std::string_view container_type, std::string_view node_id);

}  // namespace quilta::db
