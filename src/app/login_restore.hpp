// Keeping the user signed in: the stored login restored at start (an access token that expires
// within 300 s is refreshed first, waiting at most 15 s), and the token-refresh timer that asks
// the refresh coordinator for a new token whenever the current one expires within 600 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/application.hpp"
#include "authorization/session.hpp"
#include "authorization/stored_auth.hpp"
#include "quilta/api/endpoints/oauth.hpp"

namespace quilta::app {

inline constexpr std::chrono::seconds kStartupExpiryMargin{300};
inline constexpr std::chrono::seconds kStartupRefreshTimeout{15};
inline constexpr std::uint64_t kTokenRefreshIntervalSecs = 300;
inline constexpr std::chrono::seconds kTimerExpiryMargin{600};
inline constexpr std::uint32_t kTokenRefreshAttempts = 5;
inline constexpr std::chrono::seconds kTokenRefreshPause{30};
inline constexpr std::string_view kTokenRefreshTimer = "token_refresh";

using authorization::RefreshOutcome;

// The session area's operations this code calls. Tests script them; the program fills them from
// the stored-login and session areas.
struct LoginServices {
    std::function<Result<std::optional<authorization::StoredAuth>>()> load_stored_auth;
    std::function<VoidResult()> clear_stored_auth;
    std::function<VoidResult(const authorization::StoredAuth&)> persist_auth;
    std::function<rt::Task<api::OAuthResult<api::OAuthTokens>>(std::string refresh_token)> oauth_refresh_token;
    // Installs the session (and whatever a login brings up).
    std::function<VoidResult(const Application&, const authorization::StoredAuth&)> transition_to_logged_in;
    // The single-flight coordinator, given the access token the caller saw.
    std::function<rt::Task<RefreshOutcome>(const Application&, std::string access_token)> refresh_auth_single_flight;
};

// The stored-login operations on `storage` and the service client's refresh; the transition
// installs the session in AppState; no coordinator.
LoginServices default_login_services(authorization::AuthStorage storage);

// Installs the record's session in AppState.
VoidResult install_auth_session(const Application& app, const authorization::StoredAuth& auth);

// Runs on the setup thread (never a runtime worker): true when a session was installed.
bool restore_login_at_startup(const Application& app, const LoginServices& services);
bool restore_login_session(const Application& app, const LoginServices& services, authorization::StoredAuth auth);
void start_token_refresh_timer(const Application& app, const LoginServices& services);
rt::Task<void> token_refresh_job(Application app, LoginServices services);

}  // namespace quilta::app
