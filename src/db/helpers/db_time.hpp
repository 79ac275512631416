// The two timestamp forms the database stores. Each column keeps one form and they are never
// compared with each other:
//   micros_z:   "%Y-%m-%dT%H:%M:%S%.6fZ" (transfer history, tombstones, activity cut-offs)
//   rfc3339:    "+00:00" with 0, 3, 6 or 9 fraction digits, the fewest exact (job tables)
#pragma once

#include <chrono>
#include <string>

#include "json/time.hpp"

namespace quilta::db {

using WallTime = std::chrono::system_clock::time_point;

inline std::string micros_z(WallTime t) { return format_utc_timestamp(t); }

inline std::string rfc3339(WallTime t) { return format_rfc3339(t); }

inline WallTime wall_now() { return std::chrono::system_clock::now(); }

}  // namespace quilta::db
