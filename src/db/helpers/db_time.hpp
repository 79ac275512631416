// The two timestamp forms the database stores. Each column keeps one form and they are never
// compared with each other:
//   micros_z:   "%Y-%m-%dT%H:%M:%S%.6fZ" (transfer history, tombstones, activity cut-offs)
//   rfc3339:    "+00:00" with 0, 3, 6 or 9 fraction digits, the fewest exact (job tables)
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace quilta::db {

using WallTime = std::chrono::system_clock::time_point;

namespace detail {
inline std::string utc_seconds_text(WallTime t, long long& nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}
}  // namespace detail

inline std::string micros_z(WallTime t) {
    long long nanos = 0;
    std::string out = detail::utc_seconds_text(t, nanos);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lldZ", nanos / 1000);
    return out + frac;
}

inline std::string rfc3339(WallTime t) {
    long long nanos = 0;
    std::string out = detail::utc_seconds_text(t, nanos);
    char frac[16] = "";
    if (nanos % 1'000'000 == 0 && nanos != 0) std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1'000'000);
    else if (nanos % 1000 == 0 && nanos != 0) std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else if (nanos != 0) std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    return out + frac + "+00:00";
}

inline WallTime wall_now() { return std::chrono::system_clock::now(); }

}  // namespace quilta::db
