/*
 * Checks the conversions between points in time and text in both directions, against tables of
 * inputs and exact expected strings. Instants are built around one base second, or as the first
 * second of year 1, which lies outside the system clock's range. The format tests turn them into
 * text, and the parse test formats each parsed time again to compare it, so a failing row there
 * can come from either direction. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "json/time.hpp"

namespace quilta {
namespace {

using namespace std::chrono;

// 2024-03-05 06:07:08 UTC plus the given nanoseconds.
system_clock::time_point at(std::int64_t nanos) {
    const auto base = date::sys_days{date::year{2024} / 3 / 5} + hours{6} + minutes{7} + seconds{8};
    // Both parts are cast to the clock's own tick, which differs between standard libraries. The
    // rows with 100 and 999999999 ns hold only where that tick is one nanosecond.
    return system_clock::time_point{duration_cast<system_clock::duration>(base.time_since_epoch())} +
           duration_cast<system_clock::duration>(nanoseconds{nanos});
}

UtcTime year_one() {
    UtcTime t;
    // Set directly as seconds: a 64-bit count of nanoseconds reaches only about 292 years to
    // either side of 1970.
    t.seconds = UtcTime::Seconds{date::sys_days{date::year{1} / 1 / 1}.time_since_epoch()};
    return t;
}

TEST(TimeForms, UtcTimestamp) {
    // 999999999 ns stays in second 08; rounding to six digits would carry into 09.
    const std::pair<std::int64_t, const char*> cases[] = {
        {123456900, "2024-03-05T06:07:08.123456Z"},  // finer digits cut off, not rounded
        {999999999, "2024-03-05T06:07:08.999999Z"},
        {0, "2024-03-05T06:07:08.000000Z"},
        {1000, "2024-03-05T06:07:08.000001Z"},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(format_utc_timestamp(at(ns)), text);
    EXPECT_EQ(format_utc_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_utc_timestamp(year_one()), "0001-01-01T00:00:00.000000Z");
}

TEST(TimeForms, Rfc3339WithOffsetAndWithZ) {
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 gives
    // .120, while 100 needs all nine.
    const std::tuple<std::int64_t, const char*, const char*> cases[] = {
        {0, "2024-03-05T06:07:08+00:00", "2024-03-05T06:07:08Z"},
        {120000000, "2024-03-05T06:07:08.120+00:00", "2024-03-05T06:07:08.120Z"},
        {123456000, "2024-03-05T06:07:08.123456+00:00", "2024-03-05T06:07:08.123456Z"},
        {100, "2024-03-05T06:07:08.000000100+00:00", "2024-03-05T06:07:08.000000100Z"},
        {999999999, "2024-03-05T06:07:08.999999999+00:00", "2024-03-05T06:07:08.999999999Z"},
    };
    for (const auto& [ns, offset, zulu] : cases) {
        EXPECT_EQ(format_rfc3339(at(ns)), offset);
        EXPECT_EQ(format_rfc3339_z(at(ns)), zulu);
    }
    EXPECT_EQ(format_rfc3339(year_one()), "0001-01-01T00:00:00+00:00");
}

TEST(TimeForms, LogDisplay) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "2024-03-05 06:07:08 UTC"},
        {123000000, "2024-03-05 06:07:08.123 UTC"},
        {123400000, "2024-03-05 06:07:08.123400 UTC"},
        {123456789, "2024-03-05 06:07:08.123456789 UTC"},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(format_utc_display(at(ns)), text);
}

TEST(TimeForms, Parse) {
    struct Case {
        const char* text;
        const char* as_rfc3339;  // nullptr: refused
    };
    // An offset is subtracted to reach UTC, so 06:07:08-05:30 becomes 11:37:08 and 01:00:00+02:00
    // falls on the day before. A tenth fraction digit is dropped.
    const Case cases[] = {
        {"2024-03-05T06:07:08Z", "2024-03-05T06:07:08+00:00"},
        {"2024-03-05t06:07:08.5z", "2024-03-05T06:07:08.500+00:00"},
        {"2024-03-05 06:07:08.123456+00:00", "2024-03-05T06:07:08.123456+00:00"},
        {"2024-03-05T06:07:08+02:00", "2024-03-05T04:07:08+00:00"},
        {"2024-03-05T06:07:08-05:30", "2024-03-05T11:37:08+00:00"},
        {"2024-01-01T01:00:00+02:00", "2023-12-31T23:00:00+00:00"},
        {"2024-03-05T06:07:08.1234567891Z", "2024-03-05T06:07:08.123456789+00:00"},
        {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
        {"2024-03-05 06:07:08.123 UTC", "2024-03-05T06:07:08.123+00:00"},  // the display form
        {"2024-03-05 06:07:08", "2024-03-05T06:07:08+00:00"},
        {"2024-03-05T06:07:08", nullptr},  // no zone
        {"2023-02-29T00:00:00Z", nullptr},
        {"2024-03-05T24:00:00Z", nullptr},
        {"2024-03-05T06:07:08.Z", nullptr},
        {"2024-03-05T06:07:08Z ", nullptr},
        {"2024-03-05T06:07:08+0200", nullptr},
        {"2024-3-05T06:07:08Z", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = parse_utc_time(c.text);
        if (c.as_rfc3339 == nullptr) {
            EXPECT_FALSE(t.has_value()) << c.text;
        } else {
            // Must end the test here, since the next line dereferences the optional.
            ASSERT_TRUE(t.has_value()) << c.text;
            EXPECT_EQ(format_rfc3339(*t), c.as_rfc3339) << c.text;
        }
    }
    EXPECT_FALSE(parse_rfc3339("2024-03-05 06:07:08 UTC").has_value()) << "RFC 3339 needs a zone";
    EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00+00:00"), year_one());
    EXPECT_LT(*parse_rfc3339("0001-01-01T00:00:00+00:00"), UtcTime::from(at(0)));
    EXPECT_EQ(year_one().time_point(), std::nullopt);
    // 123456000 ns is a whole number of microseconds, so six digits carry it back exactly.
    EXPECT_EQ(parse_rfc3339(format_utc_timestamp(at(123456000)))->time_point(), at(123456000));
}

TEST(TimeForms, PlusCarriesAcrossSeconds) {
    // .900 + .200 carries to 09.100; .900 - .950 borrows a second and gives 07.950.
    const UtcTime t = UtcTime::from(at(900000000));
    EXPECT_EQ(format_rfc3339(t.plus(milliseconds{200})), "2024-03-05T06:07:09.100+00:00");
    EXPECT_EQ(format_rfc3339(t.plus(-milliseconds{1000})), "2024-03-05T06:07:07.900+00:00");
    EXPECT_EQ(format_rfc3339(t.plus(-milliseconds{950})), "2024-03-05T06:07:07.950+00:00");
}

}  // namespace
}  // namespace quilta
