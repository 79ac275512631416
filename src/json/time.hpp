// The program's UTC time texts: the stored timestamp form, the RFC 3339 forms and the display
// form of log fields, and a reader for RFC 3339 and the display form.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilta {

// An instant in UTC, whole seconds plus nanoseconds. Unlike system_clock::time_point (nanosecond
// ticks, years 1678 to 2262) it holds year 1, which the stored "0001-01-01T00:00:00+00:00" needs.
struct UtcTime {
    using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

    Seconds seconds{};
    std::uint32_t nanos = 0;  // 0 .. 999'999'999

    static UtcTime from(std::chrono::system_clock::time_point t);
    // None when the instant lies outside what a time_point holds.
    std::optional<std::chrono::system_clock::time_point> time_point() const;
    UtcTime plus(std::chrono::nanoseconds d) const;

    auto operator<=>(const UtcTime&) const = default;
    bool operator==(const UtcTime&) const = default;
};

// "%Y-%m-%dT%H:%M:%S%.6fZ": six fraction digits, finer digits cut off (2024-03-05T06:07:08.123456Z).
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);
std::string format_utc_timestamp(const UtcTime& t);

// RFC 3339 with the offset "+00:00" and a fraction of 0, 3, 6 or 9 digits, the fewest that hold it
// exactly (2024-03-05T06:07:08.120+00:00, 2024-03-05T06:07:08+00:00).
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string format_rfc3339(const UtcTime& t);

// The same with the suffix "Z" (2024-03-05T06:07:08.120Z).
std::string format_rfc3339_z(std::chrono::system_clock::time_point t);
std::string format_rfc3339_z(const UtcTime& t);

// The display form of times in log fields: "2024-03-05 06:07:08.123 UTC", the fraction in 3, 6
// or 9 digits (the fewest that hold it exactly), none when it is zero.
std::string format_utc_display(std::chrono::system_clock::time_point t);
std::string format_utc_display(const UtcTime& t);

// RFC 3339: YYYY-MM-DD, "T", "t" or a blank, HH:MM:SS, an optional fraction of any length (digits
// past the ninth are dropped), then "Z", "z" or an offset +HH:MM / -HH:MM, which is applied.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "%Y-%m-%d %H:%M:%S" with an optional fraction and an optional " UTC" suffix, taken as UTC.
std::optional<UtcTime> parse_utc_display(std::string_view text);

// RFC 3339 first, then the display form; also reads format_utc_timestamp's texts.
std::optional<UtcTime> parse_utc_time(std::string_view text);

}  // namespace quilta
