/*
 * Converts UtcTime, a count of whole seconds plus nanoseconds within the second, to and from text
 * and the system clock. Writers share date_and_time and differ in separator, fraction and zone
 * suffix; clock values pass through UtcTime::from first. Parsers share read_date_time, which stops
 * after the fraction and leaves the zone and the end of the text to its caller. The nanosecond
 * part always counts forward from the second, also before 1970, and the arithmetic here keeps it
 * between 0 and 999,999,999.
 */
#include "json/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace quilta {

namespace {

using std::chrono::nanoseconds;
using Secs = std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::string date_and_time(const UtcTime& t, char separator) {
    // Rounds down rather than towards zero, so the time of day is never negative: one second
    // before the epoch gives 1969-12-31 and 23:59:59.
    const auto day = date::floor<date::days>(t.seconds);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<Secs> tod{t.seconds - day};
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                       tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// ".123", ".123456", ".123456789" or nothing: the fewest of 3, 6, 9 digits that hold the value.
std::string short_fraction(std::uint32_t nanos) {
    if (nanos == 0) return {};
    // Zero padding keeps the place value: 5,000,000 ns becomes .005, and 1,500 ns needs all nine
    // digits, .000001500.
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

// A small cursor over the text for the fixed-width fields.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    // Takes exactly count ASCII digits. On failure i stays where it was, but out may hold a
    // partial value.
    bool digits(int count, int& out) {
        if (i + static_cast<std::size_t>(count) > s.size()) return false;
        out = 0;
        for (int k = 0; k < count; ++k) {
            const char c = s[i + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += static_cast<std::size_t>(count);
        return true;
    }
    bool literal(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool at_end() const { return i == s.size(); }
    // The zero byte returned at the end can also occur in the text, so at_end is the real test for
    // the end.
    char peek() const { return i < s.size() ? s[i] : '\0'; }
};

// Reads "YYYY-MM-DD", the separator and "HH:MM:SS[.fraction]"; the zone is the caller's.
std::optional<UtcTime> read_date_time(Scanner& sc, bool (*separator)(char)) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (!sc.digits(4, y) || !sc.literal('-') || !sc.digits(2, mo) || !sc.literal('-') || !sc.digits(2, d)) {
        return std::nullopt;
    }
    if (sc.at_end() || !separator(sc.peek())) return std::nullopt;
    ++sc.i;
    if (!sc.digits(2, h) || !sc.literal(':') || !sc.digits(2, mi) || !sc.literal(':') || !sc.digits(2, se)) {
        return std::nullopt;
    }
    // Hour 24 and a leap second written as 60 are refused.
    if (h > 23 || mi > 59 || se > 59) return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    // Catches dates such as 2023-02-29 or month 13, and must come before the conversion to
    // sys_days, which needs a valid date.
    if (!ymd.ok()) return std::nullopt;
    std::uint32_t nanos = 0;
    if (sc.literal('.')) {
        int count = 0;
        while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
            // Digits after the ninth are read but dropped, without rounding. Nine digits reach at
            // most 999,999,999, which fits in 32 bits.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
            ++count;
            ++sc.i;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: .5 gives 5 with count 1, and eight more factors
        // of ten make 500,000,000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    UtcTime t;
    t.seconds = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + Secs{se};
    t.nanos = nanos;
    return t;
}

}  // namespace

UtcTime UtcTime::from(std::chrono::system_clock::time_point t) {
    // Rounding down keeps the remainder at zero or above: a quarter second before the epoch
    // becomes second -1 with 750,000,000 ns.
    const auto whole = date::floor<Secs>(t);
    UtcTime out;
    out.seconds = whole;
    out.nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<nanoseconds>(t - whole).count());
    return out;
}

std::optional<std::chrono::system_clock::time_point> UtcTime::time_point() const {
    using Tp = std::chrono::system_clock::time_point;
    // The range is tested in seconds, before the casts below can overflow the clock's finer ticks.
    // The one second taken off leaves room for adding nanos.
    const auto limit = std::chrono::duration_cast<Secs>(Tp::duration::max()).count() - 1;
    const auto s = seconds.time_since_epoch().count();
    if (s > limit || s < -limit) return std::nullopt;
    return Tp{std::chrono::duration_cast<Tp::duration>(seconds.time_since_epoch()) +
              std::chrono::duration_cast<Tp::duration>(nanoseconds{nanos})};
}

UtcTime UtcTime::plus(std::chrono::nanoseconds d) const {
    // The duration is split into whole seconds and a remainder, so the sum stays between -1 and 2
    // seconds and can't overflow.
    const std::int64_t total = static_cast<std::int64_t>(nanos) + d.count() % kNanosPerSecond;
    std::int64_t carry = d.count() / kNanosPerSecond + total / kNanosPerSecond;
    std::int64_t rest = total % kNanosPerSecond;
    // Division truncates towards zero, so a negative rest borrows one second. With nanos at
    // 200,000,000 and d at -1.5 s, total is -300,000,000 and carry -1; the borrow gives
    // 700,000,000 and -2.
    if (rest < 0) {
        rest += kNanosPerSecond;
        --carry;
    }
    UtcTime out;
    out.seconds = seconds + std::chrono::seconds{carry};
    out.nanos = static_cast<std::uint32_t>(rest);
    return out;
}

std::string format_utc_timestamp(const UtcTime& t) {
    // Always six digits, cut and not rounded, so 999,999,999 ns prints as .999999 and never spills
    // into the next second.
    return fmt::format("{}.{:06}Z", date_and_time(t, 'T'), t.nanos / 1000);
}
std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
    return format_utc_timestamp(UtcTime::from(t));
}

std::string format_rfc3339(const UtcTime& t) { return date_and_time(t, 'T') + short_fraction(t.nanos) + "+00:00"; }
std::string format_rfc3339(std::chrono::system_clock::time_point t) { return format_rfc3339(UtcTime::from(t)); }

std::string format_rfc3339_z(const UtcTime& t) { return date_and_time(t, 'T') + short_fraction(t.nanos) + "Z"; }
std::string format_rfc3339_z(std::chrono::system_clock::time_point t) { return format_rfc3339_z(UtcTime::from(t)); }

std::string format_utc_display(const UtcTime& t) { return date_and_time(t, ' ') + short_fraction(t.nanos) + " UTC"; }
std::string format_utc_display(std::chrono::system_clock::time_point t) {
    return format_utc_display(UtcTime::from(t));
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    Scanner sc{text};
    auto t = read_date_time(sc, [](char c) { return c == 'T' || c == 't' || c == ' '; });
    if (!t) return std::nullopt;
    if (sc.literal('Z') || sc.literal('z')) return sc.at_end() ? t : std::nullopt;
    const char sign = sc.peek();
    // A zone is required: at the end of the text peek gives a zero byte, which is refused here
    // too.
    if (sign != '+' && sign != '-') return std::nullopt;
    ++sc.i;
    int oh = 0, om = 0;
    if (!sc.digits(2, oh) || !sc.literal(':') || !sc.digits(2, om) || !sc.at_end()) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    const auto offset = std::chrono::hours{oh} + std::chrono::minutes{om};
    // The text gives local time, so a positive offset is subtracted: 2024-01-01T01:30:00+02:00 is
    // 23:30 UTC on 2023-12-31.
    t->seconds = sign == '+' ? t->seconds - offset : t->seconds + offset;
    return t;
}

std::optional<UtcTime> parse_utc_display(std::string_view text) {
    // The suffix is optional, so a text with no zone is read as UTC.
    if (text.ends_with(" UTC")) text.remove_suffix(4);
    Scanner sc{text};
    auto t = read_date_time(sc, [](char c) { return c == ' '; });
    if (!t || !sc.at_end()) return std::nullopt;
    return t;
}

std::optional<UtcTime> parse_utc_time(std::string_view text) {
    // The two forms don't overlap: the first needs Z or a numeric offset, the second allows
    // neither. A text with T but no zone fails both.
    if (auto t = parse_rfc3339(text)) return t;
    return parse_utc_display(text);
}

}  // namespace quilta
