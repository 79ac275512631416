// The OAuth calls on the service's authorization server (public client, PKCE S256, no secret).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quilta/api/response.hpp"

namespace quilta::api {

inline constexpr const char* kOAuthClientId = "quilta-desktop";
inline constexpr const char* kOAuthRedirectUri = "quilta://callback";

struct OAuthAuthorizeApiResponse {
    std::string auth_request_id;
    std::optional<std::string> client_name;
    std::optional<std::string> scope;
    std::optional<std::string> agent_name;
    static auto describe();
};

struct OAuthTokenApiResponse {
    std::string access_token;
    std::string token_type;
    std::uint64_t expires_in = 0;
    std::string refresh_token;
    std::optional<std::string> scope;
    std::optional<std::string> scopes;
    std::optional<std::string> agent_name;
    static auto describe();
};

struct OAuthTokens {
    std::string access_token;
    std::string refresh_token;
    std::chrono::system_clock::time_point expires_at;
};

// The service refused: its error text, and for the refresh whether to retry later (false only
// for HTTP 400, the refresh token itself being rejected).
struct OAuthRefusal {
    std::string text;
    bool transient = true;
};

// success | refusal | failure (the general error, unchanged).
template <class T>
using OAuthResult = std::variant<T, OAuthRefusal, GeneralError>;

// The authorize URL's query: seven form-encoded parameters in a fixed order.
std::string oauth_authorize_query(std::string_view code_challenge, std::string_view state);

rt::Task<OAuthResult<OAuthAuthorizeApiResponse>> oauth_authorize(std::string code_challenge, std::string state);
rt::Task<OAuthResult<OAuthTokens>> oauth_exchange_code(std::string code, std::string code_verifier, std::string redirect_uri);
rt::Task<OAuthResult<OAuthTokens>> oauth_refresh_token(std::string refresh_token);
// Sent once on the shared client; every outcome is ignored.
rt::Task<void> oauth_revoke(std::string access_token);

// expires_at = now + expires_in; fails when the sum leaves the time type's range.
tl::expected<std::chrono::system_clock::time_point, GeneralError> expiry_after(std::chrono::system_clock::time_point now,
                                                                               std::uint64_t expires_in);

}  // namespace quilta::api
