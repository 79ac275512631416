// The link parser and the reading of a second instance's arguments: text only, apart from the
// routing in deep_link.cpp, so that nothing but the bytes of a link is needed to run them.
#include <fmt/format.h>

#include "app/deep_link.hpp"
#include "base/utf8.hpp"
#include "quilta/api/endpoints/encode.hpp"

namespace quilta::app {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the URL rules, by byte. Bytes of 0x80 and above (UTF-8) are in all.
enum class EncodeSet { C0Control, Fragment, Query, Path, Userinfo };

// The sets nest: Path adds to Query, and Userinfo adds to Path. "%" is in none of them, so an
// escape already present in a link, such as "%2F", is kept and not turned into "%252F".
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= ']') || c == '|';
    }
    return true;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
    // Widened through unsigned char so that bytes of 0x80 and above do not become negative where
    // char is signed: "é" in UTF-8 comes out as "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) out += fmt::format("%{:02X}", c);
    else out += ch;
}

std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (char c : text) append_encoded(out, c, set);
    return out;
}

bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

// Compared without decoding, because segments are kept in written form: "%2E" counts as a dot
// segment just as "." does.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
    // The casts matter where char is signed: a UTF-8 byte would otherwise be negative, pass the <=
    // 0x20 test and be trimmed as a control.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    for (char c : input.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

Result<std::string> parse_opaque_host(std::string_view text) {
    for (char c : text)
        if (is_forbidden_host_char(c)) return fail("invalid domain character");
    return encode(text, EncodeSet::C0Control);
}

// Splits the text after "//" up to the path, query or fragment into userinfo, host and port.
VoidResult parse_authority(std::string_view authority, Url& url) {
    // The last "@" ends the userinfo, so in "a@b@host" the user name is "a@b", stored as "a%40b",
    // and the host is "host".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        // With no colon the length is npos and substr takes the whole userinfo as the user name.
        url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority = authority.substr(at + 1);
        if (authority.empty()) return fail("invalid credentials");
    }
    // Must precede the search for a colon, which would otherwise cut a bracketed address at its
    // first ":".
    if (!authority.empty() && authority.front() == '[') return fail("IPv6 hosts are not supported");
    auto colon = authority.find(':');
    auto host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        if (host.empty()) return fail("empty host");
        auto port = authority.substr(colon + 1);
        std::uint32_t value = 0;
        for (char c : port) {
            if (!is_digit(c)) return fail("invalid port number");
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so value is at most 65535 before the next multiplication
            // and cannot overflow 32 bits however long the port is. "65536" fails on its last
            // digit.
            if (value > 65535) return fail("invalid port number");
        }
        // "host:" with nothing after the colon is accepted and leaves the port unset, so href()
        // drops the colon.
        if (!port.empty()) url.port = static_cast<std::uint16_t>(value);
    }
    auto parsed = parse_opaque_host(host);
    if (!parsed) return tl::unexpected(parsed.error());
    url.host = std::move(*parsed);
    return {};
}

void parse_path(std::string_view text, Url& url) {
    // `text` follows the "/" that starts the path; each "/" ends a segment.
    std::string buffer;
    // The loop has no bound of its own: it runs one step past the last character so that the final
    // segment is flushed by the same branch as the others, then breaks.
    for (std::size_t i = 0;; ++i) {
        bool end = i == text.size();
        if (end || text[i] == '/') {
            bool slash = !end;
            if (is_double_dot(buffer)) {
                if (!url.path.empty()) url.path.pop_back();
                // A dot segment at the very end leaves an empty segment to keep the trailing
                // slash: "a/.." becomes "/" and "a/." becomes "/a/".
                if (!slash) url.path.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) url.path.emplace_back();
            } else {
                url.path.push_back(buffer);
            }
            buffer.clear();
            if (end) break;
        } else {
            append_encoded(buffer, text[i], EncodeSet::Path);
        }
    }
}

// Escapes are decoded to bytes before the UTF-8 repair, since one character may be spread over
// several escapes, as in "%C3%A9".
std::string form_decode(std::string_view text) { return base::sanitize_utf8(api::form_decode_bytes(text)); }

std::string redact_callback(const std::string& arg) {
    if (!arg.starts_with(kCallbackPrefix)) return arg;
    auto cut = arg.find_first_of("?#", kCallbackPrefix.size());
    if (cut == std::string::npos) return arg;
    return arg.substr(0, cut + 1) + "[redacted]";
}

}  // namespace

std::string Url::path_text() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    // Without a host, segments "" and "x" would be written as "//x" and read back as an authority.
    // The "/." prefix prevents that, and parse_path drops the dot again.
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Peels the input from both ends: scheme from the front, fragment from the back, then authority,
// query and path from what remains. The parts are views into the local `input`, which must stay
// alive until they have been encoded into url.
Result<Url> parse_url(std::string_view raw) {
    const std::string input = preprocess(raw);
    std::string_view rest = input;
    Url url;
    std::size_t i = 0;
    if (rest.empty() || !is_alpha(rest[0])) return fail("relative URL without a base");
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
        url.scheme += to_lower(rest[i++]);
    if (i == rest.size() || rest[i] != ':') return fail("relative URL without a base");
    if (is_special_scheme(url.scheme)) return fail("special scheme not supported");
    rest.remove_prefix(i + 1);

    // The fragment and the query end the parts before them wherever they occur.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    auto split_query = [&url](std::string_view& part) {
        if (auto q = part.find('?'); q != std::string_view::npos) {
            url.query = encode(part.substr(q + 1), EncodeSet::Query);
            part = part.substr(0, q);
        }
    };

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?");
        auto authority = rest.substr(0, end);
        if (auto ok = parse_authority(authority, url); !ok) return tl::unexpected(ok.error());
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        split_query(rest);
        // Empty when the authority ran to the end or straight into the query; calling parse_path
        // then would add a segment that the link does not have.
        if (!rest.empty()) parse_path(rest.substr(1), url);
    } else if (rest.starts_with("/")) {
        split_query(rest);
        parse_path(rest.substr(1), url);
    } else {
        split_query(rest);
        url.opaque_path = encode(rest, EncodeSet::C0Control);
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        // Pieces are split before they are decoded, so "%26" inside a value stays data. "a=1&&b"
        // gives ("a", "1") and ("b", ""), and a later "=" remains in the value.
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            auto name = piece.substr(0, eq);
            auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            out.emplace_back(form_decode(name), form_decode(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = is_alpha(ch) || is_digit(ch) || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::variant<HistoryRoute, HistoryLinkProblem> history_route_for(std::string_view link) {
    auto url = parse_url(link);
    if (!url) return HistoryLinkProblem{HistoryLinkProblem::Kind::Unparsable, url.error().message};
    // Held in a local because `id` is a view into it. The id is already in percent-encoded form,
    // so it goes into the route without a second encoding; slashes inside it are kept.
    const std::string path_text = url->path_text();
    std::string_view id = path_text;
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    if (id.empty()) return HistoryLinkProblem{HistoryLinkProblem::Kind::MissingLocalId, {}};
    std::optional<std::string> workspace, share, kind;
    // When a key is repeated the last value wins, and unknown keys are dropped. A present but
    // empty "kind=" stays empty; "file" stands in just for a missing one.
    for (auto& [key, value] : parse_form_urlencoded(url->query.value_or(""))) {
        if (key == "workspace") workspace = value;
        else if (key == "share") share = value;
        else if (key == "kind") kind = value;
    }
    std::string path = fmt::format("/history/{}?kind={}", id, percent_encode_component(kind.value_or("file")));
    if (workspace) path += "&workspace=" + percent_encode_component(*workspace);
    if (share) path += "&share=" + percent_encode_component(*share);
    return HistoryRoute{std::move(path)};
}

std::vector<std::string> redact_argv_for_log(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    for (const auto& arg : argv) out.push_back(redact_callback(arg));
    return out;
}

// Two passes rather than one, so a callback link wins even when a history link stands before it. A
// list that is empty or holds just the program path gives Kind::None.
InstanceLink pick_instance_link(const std::vector<std::string>& argv) {
    auto args = argv.size() > 1 ? std::vector<std::string>(argv.begin() + 1, argv.end()) : std::vector<std::string>();
    for (const auto& a : args)
        if (a.starts_with(kCallbackPrefix)) return {InstanceLink::Kind::Callback, a};
    for (const auto& a : args)
        if (a.starts_with(kHistoryPrefix)) return {InstanceLink::Kind::History, a};
    return {};
}

std::optional<std::string> facility_link_from_argv(const std::vector<std::string>& argv) {
    // Checked before argv[1] is read, which also covers an empty list.
    if (argv.size() != 2) return std::nullopt;
    auto url = parse_url(argv[1]);
    if (!url || url->scheme != "quilta") return std::nullopt;
    return url->href();
}

}  // namespace quilta::app
