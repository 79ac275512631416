// Steps shared by the files of the login lifecycle; not for other areas.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authorization/session.hpp"

namespace quilta::authorization::detail {

// The transition; with `persist`, the record is written right after the session was installed
// (a write failure undoes the login with "Failed to save auth: {}").
rt::Task<VoidResult> transition(std::shared_ptr<Session> session, LoginTokens tokens, std::optional<StoredAuth> persist);

// The logout run by the refresh after the service refused the refresh token.
rt::Task<void> auto_logout_after_auth_expiry(std::shared_ptr<Session> session);

// A parsed absolute URL: only the query matters to the sign-in.
struct ParsedUrl {
    std::string scheme;
    std::string query;  // without '?', empty when none
};
// WHATWG-style validation of an absolute URL; the error is the parser's reason.
Result<ParsedUrl> parse_absolute_url(std::string_view text);
// application/x-www-form-urlencoded pairs in order ('+' as space, percent escapes decoded).
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);
// Unicode white space removed at both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);
// The host of an absolute http(s) base URL ("api.quilta.com").
std::string url_host(std::string_view url);

}  // namespace quilta::authorization::detail
