// Reading the callback link of a sign-in: an absolute URL checked the way browsers parse one,
// and its form-encoded query.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "authorization/lifecycle_internal.hpp"
#include "json/utf8.hpp"
#include "quilta/api/endpoints/encode.hpp"

namespace quilta::authorization::detail {
namespace {

// For these schemes the parser below treats a backslash like a slash, always expects a host part
// and applies stricter host checks. The comparison is case-sensitive, so the scheme must be in
// lower case.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

bool forbidden_host_char(char c) {
    // The length is given because the list starts with a NUL; a view made from the bare literal
    // would end there and be empty.
    static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
    return kForbidden.find(c) != std::string_view::npos;
}

std::string form_decode(std::string_view text) { return api::form_decode_bytes(text); }

}  // namespace

// Works from left to right: clean the text, read the scheme, cut off fragment and query, then
// check host and port. Host and port are only validated; the result carries just the scheme and
// the still encoded query.
Result<ParsedUrl> parse_absolute_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere.
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && edge(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && edge(text[start])) ++start;
    // `s` and the views cut from it point into `text`; the result gets its own copies.
    std::string_view s = std::string_view(text).substr(start);

    std::size_t colon = 0;
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return fail("relative URL without a base");
    while (colon < s.size() && (std::isalnum(static_cast<unsigned char>(s[colon])) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.'))
        ++colon;
    if (colon >= s.size() || s[colon] != ':') return fail("relative URL without a base");
    ParsedUrl url;
    url.scheme = std::string(s.substr(0, colon));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view rest = s.substr(colon + 1);

    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    std::string_view before_query = rest.substr(0, question);

    const bool special = is_special(url.scheme);
    bool has_authority = false;
    std::string_view after = before_query;
    // Any number of slashes is skipped here, even none, so "https:example.com" has the host
    // "example.com". Other schemes have a host only after exactly "//".
    if (special) {
        while (!after.empty() && (after.front() == '/' || after.front() == '\\')) after.remove_prefix(1);
        has_authority = true;
    } else if (after.substr(0, 2) == "//") {
        after.remove_prefix(2);
        has_authority = true;
    }
    // A link such as "app:done?code=1" has no host to check and is complete with its scheme and
    // query.
    if (!has_authority) return url;

    auto end = after.find_first_of(special ? "/\\" : "/");
    std::string_view authority = after.substr(0, end);
    // The last '@' ends the user part, so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        // The colons inside the brackets belong to the address, so the port is looked for only
        // behind ']': "[::1]:8080" gives host "[::1]" and port "8080".
        auto close = host.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && port.front() != ':') return fail("invalid IPv6 address");
        if (!port.empty()) port.remove_prefix(1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port = host.substr(c + 1);
        host = host.substr(0, c);
    }
    // An empty port, as in "host:", is accepted. Otherwise the whole text must be a number up to
    // 65535: "80a" stops before the end and a number too large for `unsigned` sets `ec`.
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return fail("invalid port number");
    }
    if (host.empty()) {
        if (special && url.scheme != "file") return fail("empty host");
        if (!port.empty()) return fail("empty host");
        return url;
    }
    // A bracketed host skips this check, since its own brackets and colons are on the forbidden
    // list.
    if (host.front() != '[')
        for (char c : host)
            if (forbidden_host_char(c) || (special && (c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)))
                return fail("invalid domain character");
    return url;
}

// Splits before decoding, so an escaped '&' or '=' stays part of its name or value. Empty parts
// are dropped, a name without '=' gets an empty value, and only the first '=' separates:
// "a=1&&b&c=x=y" gives (a, 1), (b, empty), (c, x=y). Repeated names are all kept.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        out.emplace_back(form_decode(part.substr(0, eq)), eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
    }
    return out;
}

std::string trim_unicode_whitespace(std::string_view text) { return json::trim_unicode_whitespace(text); }

std::string url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // Without a closing ']' the npos + 1 wraps to 0 and the result is empty.
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
    // When there is no colon, rfind gives npos and the whole rest is the host.
    return std::string(rest.substr(0, rest.rfind(':')));
}

}  // namespace quilta::authorization::detail
