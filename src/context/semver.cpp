// Versions as SemVer 2.0.0 reads and orders them: the running version, those a release manifest
// offers. Apart from the configuration so that a manifest's text can be read on its own.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "context/app_config.hpp"

namespace quilta::context {
namespace {

// Accepts "0" but not "01" or an empty string. A value too large for unsigned sets ec, and the end
// pointer check rejects trailing characters, as in "1x".
bool parse_number(std::string_view s, unsigned& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool is_numeric(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers, each non-empty and of [0-9A-Za-z-].
bool valid_identifiers(std::string_view list, bool numeric_without_leading_zero) {
    // A leading, trailing or doubled dot yields an empty identifier and fails: for "a." start
    // becomes 2, the end of the list.
    std::size_t start = 0;
    while (true) {
        auto dot = list.find('.', start);
        auto id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        // Only all-digit identifiers are affected, so "01" fails here while "0a" passes.
        if (numeric_without_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

int compare_numeric_text(std::string_view a, std::string_view b) {
    // Leading zeros (allowed in build metadata) do not change the value.
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    // Without leading zeros the longer number is the larger, so "10" beats "9". Comparing text
    // avoids overflow however many digits there are.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        // When all earlier identifiers are equal, the list that runs out first is lower: "alpha"
        // sorts before "alpha.1".
        if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? -1 : 1;
        auto da = a.find('.'), db = b.find('.');
        auto ia = a.substr(0, da), ib = b.substr(0, db);
        a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
        b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
        const bool na = is_numeric(ia), nb = is_numeric(ib);
        // Two numbers compare by value, a number sorts below a word, and two words compare by
        // character, so "2" < "11" < "beta".
        int c = na && nb ? compare_numeric_text(ia, ib) : na ? -1 : nb ? 1 : ia.compare(ib);
        if (c != 0) return c < 0 ? -1 : 1;
    }
}

}  // namespace

int compare_semver(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release ranks above its own pre-releases: 1.0.0 is higher than 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata breaks the remaining ties, so 1.0.0+2 ranks above 1.0.0+1, and both above
    // 1.0.0.
    return compare_identifiers(a.build, b.build);
}

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto bad = [&] { return fail(fmt::format("invalid semantic version: {}", text)); };
    auto rest = text;
    // The plus is split off before the dash, because build metadata may itself contain a dash, as
    // in "1.0.0+a-b".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (!valid_identifiers(v.build, false)) return bad();
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (!valid_identifiers(v.pre, true)) return bad();
    }
    auto d1 = rest.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return bad();
    // For "1.12.3" the dots are at 1 and 4, so the middle part has 4 - 1 - 1 = 2 characters.
    if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(rest.substr(d2 + 1), v.patch))
        return bad();
    return v;
}

}  // namespace quilta::context
