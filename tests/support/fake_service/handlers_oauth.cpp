/*
 * Plays the browser's part of signing in. The page route recovers the state from the request id,
 * derives a code from it and redirects to the application's callback link. The test helper fetches
 * that page and hands back the link.
 */
#include "tests/support/fake_service/handlers_oauth.hpp"

#include <httplib.h>

#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::fake {
namespace {

// Percent-encodes what is not a letter, digit or one of "-._~": "a b/" becomes "a%20b%2F".
// Unsigned bytes keep the table index within 0 to 15.
std::string encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The account handlers name each authorization request "req-<state>".
constexpr std::string_view kRequestPrefix = "req-";

}  // namespace

std::string sign_in_code_for(const std::string& state) { return "code-" + state; }

void install_oauth_pages(FakeService& service) {
    service.route("GET", "connect", [](const FakeRequest& req, FakeAccount&) {
        auto id = req.query_value("auth_request_id");
        // rfind from position 0 matches only at the start, so this is a prefix test.
        if (!id || id->rfind(kRequestPrefix, 0) != 0) return FakeResponse{404, {}, "unknown sign-in request", "text/plain"};
        const auto state = id->substr(kRequestPrefix.size());
        const auto link = "quilta://callback?code=" + encode(sign_in_code_for(state)) + "&state=" + encode(state);
        return FakeResponse{302, {{"Location", link}}, link, "text/plain"};
    });
}

std::optional<std::string> follow_sign_in_page(const std::string& page_url) {
    // "http://127.0.0.1:PORT/connect?..." split into the origin and the path with its query.
    const auto origin_end = page_url.find('/', page_url.find("://") + 3);
    if (origin_end == std::string::npos) return std::nullopt;
    httplib::Client client(page_url.substr(0, origin_end));
    // The link has a custom scheme that an HTTP client cannot fetch, so the redirect itself is the
    // result.
    client.set_follow_location(false);
    auto answer = client.Get(page_url.substr(origin_end));
    if (!answer || answer->status != 302 || !answer->has_header("Location")) return std::nullopt;
    return answer->get_header_value("Location");
}

}  // namespace quilta::fake
