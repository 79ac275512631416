// A folder or file made here carries a temporary id ("temp_" and a uuid) until the service has
// created it and a listing or the upload binds its row to the service's id.
#pragma once

#include <string_view>

namespace quilta::db {

inline constexpr std::string_view kTempIdPrefix = "temp_";

inline bool is_temp_id(std::string_view id) { return id.starts_with(kTempIdPrefix); }

}  // namespace quilta::db
